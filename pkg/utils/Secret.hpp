#pragma once
// Secret masking of lib/secret under the names the server's packages use.
#include "lib/secret/Secret.hpp"

namespace utils {

using secret::kSecretMask;
using secret::MaskSecret;

}  // namespace utils
