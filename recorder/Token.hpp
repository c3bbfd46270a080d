#pragma once
// Checks the token that carries every request of the meeting server: a
// compact JWS signed with HMAC SHA-256 under the shared key, meant for this
// service (its "aud" names "leela") and valid now ("nbf" <= now < "exp").
// Any other algorithm is refused, whatever the header asks for.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace recorder {

// Clocks of two machines differ a little; a token this early or late still counts.
inline constexpr int64_t kClockLeewaySeconds = 10;

// The token's claims when every check passes; otherwise why not, never the key.
std::expected<nlohmann::json, std::string> verifyToken(std::string_view jwt, std::string_view key,
                                                       int64_t now);

}  // namespace recorder
