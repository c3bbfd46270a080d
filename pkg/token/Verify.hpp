#pragma once
// The other half of AccessToken: checks a media access token as the media
// server's admission does. Only HS256 is accepted: a token whose header names
// "none", an RSA or any other algorithm is refused before its signature is
// looked at, so a forged header can never choose how it is checked.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace token {

// What an admitted holder may do: join the one media room the token names.
struct VerifiedGrant {
    std::string issuer;    // "iss": the key name
    std::string identity;  // "sub"
    std::string name;      // "name"
    std::string room;      // "video"."room"
    int64_t expires = 0;   // "exp", Unix seconds
};

// The secret of a key name, or nothing when the key is unknown.
using SecretLookup = std::function<std::optional<std::string>(std::string_view keyName)>;

// Verifies `jwt` at `now` (Unix seconds): the header's "alg" is "HS256", "iss"
// names a known key, the signature verifies with that key's secret,
// "nbf" <= now < "exp", and the "video" grant has "roomJoin" and a "room".
// The error says which check failed, never the secret.
std::expected<VerifiedGrant, std::string> Verify(std::string_view jwt, const SecretLookup& secretOf,
                                                 int64_t now);

}  // namespace token
