/*
 * Checks a compact HS256 token and turns it into a grant for one media room. Verify splits the
 * text, reads header and payload, finds the secret by issuer, and compares the signature before it
 * acts on times or room claims. The payload has to be parsed ahead of the signature because it
 * names the issuer. The first failed check returns its reason, and a grant is returned only when
 * all have passed.
 */
#include "pkg/token/Verify.hpp"

#include <array>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <nlohmann/json.hpp>

namespace token {

namespace {

// Decodes unpadded base64url; nothing on any other character.
std::optional<std::string> base64urlDecode(std::string_view text) {
    // Four characters carry three bytes. Two left over still hold one byte and three hold two, but
    // a single one has only 6 bits.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '-')
            v = 62;
        else if (c == '_')
            v = 63;
        else
            return std::nullopt;
        // Each character adds 6 bits, and a byte leaves once 8 are waiting. For "QUI" (16, 20, 8)
        // the second character makes 12 bits, giving 65 with 4 left; the third makes 10, giving
        // 66: "AB". Bits already used are masked away.
        bits = (bits << 6) | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

std::optional<nlohmann::json> jsonObject(std::string_view part) {
    auto bytes = base64urlDecode(part);
    if (!bytes) return std::nullopt;
    // With exceptions off, bad JSON comes back as a discarded value. Valid JSON that is an array
    // or a number is refused too.
    auto value = nlohmann::json::parse(*bytes, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

std::string stringMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    // A member of another type counts as missing, so callers test only for an empty text.
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<int64_t> secondsMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    // Fractions are cut off: 1700.9 becomes 1700.
    if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
    return it->get<int64_t>();
}

bool signatureMatches(std::string_view signingInput, std::string_view signature,
                      const std::string& secret) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(),
             mac.data(), &length) == nullptr)
        return false;
    // The length test must come first, as CRYPTO_memcmp reads `length` bytes from both sides.
    return signature.size() == length && CRYPTO_memcmp(signature.data(), mac.data(), length) == 0;
}

}  // namespace

std::expected<VerifiedGrant, std::string> Verify(std::string_view jwt, const SecretLookup& secretOf,
                                                 int64_t now) {
    if (jwt.empty()) return std::unexpected("no token");
    const size_t firstDot = jwt.find('.');
    // A missing first dot is carried over as npos; adding 1 to it would wrap to 0 and restart the
    // search. In "a.b.c" the dots are at 1 and 3, so the payload starts at 2 with length 1.
    const size_t secondDot =
        firstDot == std::string_view::npos ? firstDot : jwt.find('.', firstDot + 1);
    if (secondDot == std::string_view::npos ||
        jwt.find('.', secondDot + 1) != std::string_view::npos)
        return std::unexpected("token is not a compact JWS");

    const auto header = jsonObject(jwt.substr(0, firstDot));
    if (!header) return std::unexpected("token header is not a JSON object");
    // The algorithm is fixed here rather than taken from the token, so "none" or any other value
    // is refused.
    if (stringMember(*header, "alg") != "HS256")
        return std::unexpected("token algorithm is not HS256");

    const auto payload = jsonObject(jwt.substr(firstDot + 1, secondDot - firstDot - 1));
    if (!payload) return std::unexpected("token payload is not a JSON object");
    VerifiedGrant grant;
    grant.issuer = stringMember(*payload, "iss");
    const auto secret = secretOf(grant.issuer);
    if (grant.issuer.empty() || !secret || secret->empty())
        return std::unexpected("token issuer is not a known key");

    const auto signature = base64urlDecode(jwt.substr(secondDot + 1));
    // The signature covers the encoded header, the dot and the encoded payload, just as received,
    // not the decoded JSON.
    if (!signature || !signatureMatches(jwt.substr(0, secondDot), *signature, *secret))
        return std::unexpected("token signature does not verify");

    const auto expires = secondsMember(*payload, "exp");
    if (!expires) return std::unexpected("token has no expiry");
    // Expiry is exclusive and the start inclusive: with "exp" 1000 the token passes at 999 and
    // fails at 1000, while "nbf" 1000 passes at 1000. A missing "nbf" sets no start.
    if (now >= *expires) return std::unexpected("token has expired");
    if (const auto notBefore = secondsMember(*payload, "nbf"); notBefore && now < *notBefore)
        return std::unexpected("token is not valid yet");
    grant.expires = *expires;

    const auto video = payload->find("video");
    if (video == payload->end() || !video->is_object())
        return std::unexpected("token grants no media room");
    const auto join = video->find("roomJoin");
    grant.room = stringMember(*video, "room");
    // Only the JSON boolean true is accepted, not 1 or "true". The end test must stay first, since
    // it guards the dereference.
    if (join == video->end() || *join != true || grant.room.empty())
        return std::unexpected("token grants no media room");
    // Identity and name may be empty; neither is required for a grant.
    grant.identity = stringMember(*payload, "sub");
    grant.name = stringMember(*payload, "name");
    return grant;
}

}  // namespace token
