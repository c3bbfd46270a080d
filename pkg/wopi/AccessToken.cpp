/*
 * Makes and checks tokens of two base64url halves, claims and MAC, joined by a dot. issueToken
 * signs the encoded claims text, not the JSON, so verifyToken can recompute the MAC over the text
 * as received without parsing it. Verification goes from form to signature to claims, and the
 * first test that fails decides the refusal. No state is kept: a token carries everything but the
 * key.
 */
#include "pkg/wopi/AccessToken.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <nlohmann/json.hpp>

#include "pkg/wopi/Base64Url.hpp"

namespace wopi {

namespace {

// Keeps these MACs apart from anything else the same key might ever sign.
constexpr std::string_view kTokenContext = "convoke-wopi-access-token-v1.";

// Returns the raw MAC bytes, 32 for SHA-256, or an empty string when HMAC fails.
std::string tokenMac(std::string_view key, std::string_view encodedClaims) {
    const std::string message = std::string(kTokenContext) + std::string(encodedClaims);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
             &size) == nullptr)
        return {};
    return std::string(reinterpret_cast<const char*>(mac), size);
}

}  // namespace

const char* refusalText(TokenRefusal refusal) {
    switch (refusal) {
        case TokenRefusal::malformed:
            return "malformed";
        case TokenRefusal::forged:
            return "forged";
        case TokenRefusal::expired:
            return "expired";
        case TokenRefusal::otherFile:
            return "for another document";
    }
    return "refused";
}

std::string issueToken(std::string_view key, const TokenGrant& grant) {
    nlohmann::ordered_json claims;
    claims["m"] = grant.meetId;
    claims["f"] = grant.fileName;
    claims["s"] = grant.seatId;
    claims["n"] = grant.name;
    claims["w"] = grant.canWrite;
    claims["e"] = grant.expiresMs;
    // With the replace handler, invalid UTF-8 in a name becomes the replacement character; the
    // default handler would throw.
    const std::string encoded =
        encodeBase64Url(claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return encoded + "." + encodeBase64Url(tokenMac(key, encoded));
}

std::expected<TokenGrant, TokenRefusal> verifyToken(std::string_view key, std::string_view token,
                                                    const FileRef& file, int64_t nowMs) {
    const std::size_t dot = token.find('.');
    if (dot == std::string_view::npos) return std::unexpected(TokenRefusal::malformed);
    const std::string_view encoded = token.substr(0, dot);
    const auto mac = decodeBase64Url(token.substr(dot + 1));
    if (!mac) return std::unexpected(TokenRefusal::malformed);
    const std::string expected = tokenMac(key, encoded);
    // An empty expected value means the MAC could not be computed; without that test an empty
    // signature would match it. The lengths are compared first because CRYPTO_memcmp reads the
    // same number of bytes from both.
    if (expected.empty() || mac->size() != expected.size() ||
        CRYPTO_memcmp(mac->data(), expected.data(), expected.size()) != 0)
        return std::unexpected(TokenRefusal::forged);

    // Only the server's own claims get this far.
    const auto text = decodeBase64Url(encoded);
    if (!text) return std::unexpected(TokenRefusal::malformed);
    // With exceptions off, bad JSON yields a discarded value, on which at() throws below, so it
    // ends as malformed too.
    const auto claims = nlohmann::json::parse(*text, nullptr, false);
    TokenGrant grant;
    try {
        grant.meetId = claims.at("m").get<int32_t>();
        grant.fileName = claims.at("f").get<std::string>();
        grant.seatId = claims.at("s").get<std::string>();
        grant.name = claims.at("n").get<std::string>();
        grant.canWrite = claims.at("w").get<bool>();
        grant.expiresMs = claims.at("e").get<int64_t>();
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(TokenRefusal::malformed);
    }
    if (grant.meetId != file.meetId || grant.fileName != file.name)
        return std::unexpected(TokenRefusal::otherFile);
    // The expiry is exclusive: with expiresMs 1000 the token passes at 999 and is refused at 1000.
    if (nowMs >= grant.expiresMs) return std::unexpected(TokenRefusal::expired);
    return grant;
}

}  // namespace wopi
