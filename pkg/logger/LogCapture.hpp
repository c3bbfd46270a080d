#pragma once
// The log capture of lib/logging under the name the package tests use.
#include "lib/logging/LogCapture.hpp"

namespace logger {

using logging::LogCapture;

}  // namespace logger
