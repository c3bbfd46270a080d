#pragma once
// The one place that decides how a secret looks in a log line.
#include <string>
#include <string_view>

namespace secret {

inline constexpr std::string_view kSecretMask = "******";

// A fixed mask, whatever the secret (an empty secret shows as empty).
std::string MaskSecret(std::string_view secret);

}  // namespace secret
