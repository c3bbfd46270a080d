/*
 * Decides whether a signed token is accepted and hands back its claims. The order matters:
 * signature and algorithm are settled before a claim is read, then the audience, then the time
 * window. Each refusal returns its own reason, and a missing audience or expiry is a refusal too.
 */
#include "recorder/Token.hpp"

#include <cstdlib>
#include <memory>

#include <jwt.h>

namespace recorder {

namespace {

constexpr std::string_view kAudience = "leela";

struct JwtFree {
    void operator()(jwt_t* jwt) const { jwt_free(jwt); }
};
struct TextFree {
    void operator()(char* text) const { std::free(text); }
};

bool namesUs(const nlohmann::json& audience) {
    // The claim may be one text or a list; in ["other", "leela"] the second item is enough, and
    // items that are not text are skipped.
    if (audience.is_string()) return audience.get<std::string>() == kAudience;
    if (!audience.is_array()) return false;
    for (const auto& item : audience)
        if (item.is_string() && item.get<std::string>() == kAudience) return true;
    return false;
}

std::optional<int64_t> seconds(const nlohmann::json& claims, const char* name) {
    const auto it = claims.find(name);
    if (it == claims.end() || !it->is_number()) return std::nullopt;
    // A fraction is cut off, so 1000.9 counts as 1000.
    return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

}  // namespace

std::expected<nlohmann::json, std::string> verifyToken(std::string_view jwt, std::string_view key,
                                                       int64_t now) {
    if (jwt.empty()) return std::unexpected("no token");
    if (key.empty()) return std::unexpected("no key to check the token with");
    jwt_t* raw = nullptr;
    const std::string text(jwt);
    const int failed =
        jwt_decode(&raw, text.c_str(), reinterpret_cast<const unsigned char*>(key.data()),
                   static_cast<int>(key.size()));
    std::unique_ptr<jwt_t, JwtFree> decoded(raw);
    if (failed != 0 || !decoded) return std::unexpected("token signature does not verify");
    // The library verifies with the algorithm the header names, so a token signed with HS512 under
    // the same key can get this far and has to be stopped here.
    if (jwt_get_alg(decoded.get()) != JWT_ALG_HS256)
        return std::unexpected("token algorithm is not HS256");

    std::unique_ptr<char, TextFree> grants(jwt_get_grants_json(decoded.get(), nullptr));
    if (!grants) return std::unexpected("token carries no claims");
    auto claims = nlohmann::json::parse(grants.get(), nullptr, false);
    if (claims.is_discarded() || !claims.is_object())
        return std::unexpected("token claims are not a JSON object");

    if (!claims.contains("aud") || !namesUs(claims["aud"]))
        return std::unexpected("token is not meant for this service");
    const auto expires = seconds(claims, "exp");
    if (!expires) return std::unexpected("token has no expiry");
    // An expiry of 1000 is accepted up to 1009 and refused from 1010; a start of 1000 is accepted
    // from 990, and a token without one has no lower limit.
    if (now >= *expires + kClockLeewaySeconds) return std::unexpected("token has expired");
    if (const auto notBefore = seconds(claims, "nbf");
        notBefore && now + kClockLeewaySeconds < *notBefore)
        return std::unexpected("token is not valid yet");
    return claims;
}

}  // namespace recorder
