#pragma once
// The server's one JWT signer: a claim set signed with HMAC SHA-256 under a
// shared key, in compact form, header {"alg":"HS256","typ":"JWT"}. Media
// access tokens and the recording service's requests both go through it.
#include <expected>
#include <string>
#include <string_view>

namespace token {

struct SignError {
    // True when the signer could not be set up (no key, no memory); false
    // when signing itself failed.
    bool setUp = false;
    std::string message;
};

// `claims` is the payload as a JSON object text.
std::expected<std::string, SignError> SignHS256(std::string_view key, const std::string& claims);

}  // namespace token
