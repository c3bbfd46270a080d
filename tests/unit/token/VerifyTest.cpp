// The media server's side of the tokens: what AccessToken signs verifies, and
// every forgery or stale token is refused with its reason.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/token/AccessToken.hpp"
#include "pkg/token/Verify.hpp"

namespace {

using nlohmann::json;

// A fixed clock handed to both signer and verifier, so that the limits can be tested to the second
// whatever the real time is.
constexpr int64_t kNow = 1'700'000'000;
const std::string kKey = "media-key";
const std::string kSecret = "media-secret";

// The key lookup that Verify is given: it maps an issuer name to its secret, and nullopt means the
// name is unknown.
std::optional<std::string> secretOf(std::string_view name) {
    if (name == kKey) return kSecret;
    return std::nullopt;
}

// Encodes as JWS wants it: the URL alphabet and no padding. EVP_EncodeBlock yields standard
// base64, which is then adapted.
std::string base64url(const std::string& bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends. A 32-byte MAC needs 4 * 11 + 1 = 45.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    // The returned length leaves out the NUL, so this drops it: 44 characters for a MAC, and 43
    // once the single '=' is gone.
    out.resize(n);
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

// Computes the signature independently of AccessToken, over the raw bytes of the input. The buffer
// has room for the largest digest; only the 32 bytes reported in length are encoded.
std::string hs256(const std::string& input, const std::string& secret) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
    return base64url(std::string(reinterpret_cast<char*>(mac), length));
}

// A token put together by hand, so that header and payload can be anything.
std::string craft(const json& header, const json& payload, const std::string& secret = kSecret) {
    // The signature covers the encoded text including the dot, not the JSON, so the very string
    // that was signed must be the one sent.
    const std::string input = base64url(header.dump()) + "." + base64url(payload.dump());
    return input + "." + hs256(input, secret);
}

// A payload that Verify accepts at kNow. The refusal cases each start from it and spoil one thing,
// so that the reason reported belongs to that change.
json goodPayload() {
    return {{"iss", kKey},       {"sub", "p1"},
            {"name", "Ann"},     {"nbf", kNow - 5},
            {"exp", kNow + 100}, {"video", {{"roomJoin", true}, {"room", "42"}}}};
}

const json kHeader = {{"alg", "HS256"}, {"typ", "JWT"}};

// Takes a token from the real signer to the verifier and checks that room, identity, issuer and
// expiry come out as they went in.
TEST(VerifyTest, WhatAccessTokenSignsAdmitsToItsRoom) {
    token::AccessToken signer(kKey, kSecret);
    token::VideoGrant video;
    video.RoomJoin = true;
    video.Room = "1234";
    signer.AddGrant(video).SetIdentity("participant-7").SetName("Bartholomew");
    const auto jwt = signer.ToJWT(kNow);
    ASSERT_TRUE(jwt.has_value());

    const auto grant = token::Verify(*jwt, secretOf, kNow);
    ASSERT_TRUE(grant.has_value()) << grant.error();
    EXPECT_EQ(grant->room, "1234");
    EXPECT_EQ(grant->identity, "participant-7");
    EXPECT_EQ(grant->issuer, kKey);
    EXPECT_EQ(grant->expires, kNow + 24 * 3600);
    // Valid from the second it was issued until the second before it expires.
    EXPECT_TRUE(token::Verify(*jwt, secretOf, kNow + 24 * 3600 - 1).has_value());
    // The expiry second itself is already too late, while the nbf second is already good: the
    // token holds for kNow <= t < kNow + 86400.
    EXPECT_FALSE(token::Verify(*jwt, secretOf, kNow + 24 * 3600).has_value());
    EXPECT_FALSE(token::Verify(*jwt, secretOf, kNow - 1).has_value());
}

TEST(VerifyTest, RefusesForgedStaleAndMalformedTokens) {
    const std::string good = craft(kHeader, goodPayload());
    // The unspoiled token must pass first; otherwise the refusals below could all stem from a
    // fault in craft().
    ASSERT_TRUE(token::Verify(good, secretOf, kNow).has_value());
    const std::string goodInput = good.substr(0, good.rfind('.'));

    json noVideo = goodPayload();
    noVideo.erase("video");
    json noJoin = goodPayload();
    // The room stays in the grant, so the missing join permission alone must cause the refusal.
    noJoin["video"].erase("roomJoin");
    json noRoom = goodPayload();
    noRoom["video"]["room"] = "";
    json otherIssuer = goodPayload();
    otherIssuer["iss"] = "someone-else";
    json expired = goodPayload();
    // Both time cases sit right on the edge: exp equal to now counts as expired, and nbf one
    // second ahead is still too early.
    expired["exp"] = kNow;
    json early = goodPayload();
    early["nbf"] = kNow + 1;
    json noExpiry = goodPayload();
    noExpiry.erase("exp");
    json tampered = goodPayload();
    // Sent with the signature made for room 42, so a valid signature from one payload must not
    // carry over to another.
    tampered["video"]["room"] = "43";

    struct Case {
        const char* what;
        std::string token;
        const char* reason;
    };
    // The algorithm cases include correctly computed HMACs under a header naming something else,
    // so the header's alg must be refused even when the signature would match. The unknown issuer
    // is likewise signed with the right secret, leaving its name as the only thing wrong.
    const std::vector<Case> cases = {
        {"empty", "", "no token"},
        {"two parts", "abc.def", "not a compact JWS"},
        {"four parts", good + ".x", "not a compact JWS"},
        {"header not base64url", "a+b." + good.substr(good.find('.') + 1), "header"},
        {"alg none, no signature",
         base64url(json{{"alg", "none"}, {"typ", "JWT"}}.dump()) + "." +
             base64url(goodPayload().dump()) + ".",
         "not HS256"},
        {"alg none, signed anyway", craft({{"alg", "none"}}, goodPayload()), "not HS256"},
        {"RS256 header over an HMAC", craft({{"alg", "RS256"}, {"typ", "JWT"}}, goodPayload()),
         "not HS256"},
        {"hs256 in lower case", craft({{"alg", "hs256"}}, goodPayload()), "not HS256"},
        {"another secret", craft(kHeader, goodPayload(), "guessed-secret"), "signature"},
        {"unknown key name", craft(kHeader, otherIssuer), "issuer"},
        {"payload changed after signing",
         base64url(kHeader.dump()) + "." + base64url(tampered.dump()) +
             good.substr(good.rfind('.')),
         "signature"},
        {"signature cut", goodInput + "." + good.substr(good.rfind('.') + 1, 10), "signature"},
        {"expired", craft(kHeader, expired), "expired"},
        {"not valid yet", craft(kHeader, early), "not valid yet"},
        {"no expiry", craft(kHeader, noExpiry), "no expiry"},
        {"no video grant", craft(kHeader, noVideo), "no media room"},
        {"no roomJoin", craft(kHeader, noJoin), "no media room"},
        {"empty room", craft(kHeader, noRoom), "no media room"},
    };
    for (const auto& c : cases) {
        const auto result = token::Verify(c.token, secretOf, kNow);
        // Fatal, because error() below may be read only when there is no value.
        ASSERT_FALSE(result.has_value()) << c.what;
        // The reason is matched as a part of the message, so the wording around it may change.
        EXPECT_NE(result.error().find(c.reason), std::string::npos)
            << c.what << ": " << result.error();
        // A refusal message may end up in logs or replies, so it must not contain the signing
        // secret.
        EXPECT_EQ(result.error().find(kSecret), std::string::npos) << c.what;
    }
}

}  // namespace
