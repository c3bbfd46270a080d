#pragma once
// The one place that decides how a secret looks in a log line.
#include <string>
#include <string_view>

namespace utils {

inline constexpr std::string_view kSecretMask = "******";

// A fixed mask, whatever the secret (an empty secret shows as empty).
inline std::string MaskSecret(std::string_view secret) {
    return secret.empty() ? std::string() : std::string(kSecretMask);
}

}  // namespace utils
