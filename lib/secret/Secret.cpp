/*
 * Hides the length of a non-empty secret along with its characters.
 */
#include "lib/secret/Secret.hpp"

namespace secret {

std::string MaskSecret(std::string_view secret) {
    return secret.empty() ? std::string() : std::string(kSecretMask);
}

}  // namespace secret
