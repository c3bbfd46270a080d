#pragma once
// The unique ids of lib/ids under the names the server's packages use.
#include "lib/ids/UniqueId.hpp"

namespace utils {

using ids::EncodeId;
using ids::IdBytes;
using ids::NewId;
using ids::NewSecretId;

}  // namespace utils
