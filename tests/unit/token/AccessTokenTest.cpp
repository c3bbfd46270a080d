/*
 * Exercises how access tokens for the media server are issued. Tokens come either from
 * token::GetJoinToken, which depends on the SfuServer settings, or from a token::AccessToken built
 * by hand with its own key and secret. Where claims matter, the token goes through verify(), which
 * checks the signature with libjwt and hands back parsed JSON, so the claims are read by a second
 * implementation. The fixture swaps the process-wide settings for a known key and secret and puts
 * the old ones back, so tests that call GetJoinToken need it, while those that only build tokens
 * or cut names can do without.
 */
#include <jwt.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/Config/Config.hpp"
#include "pkg/token/AccessToken.hpp"

namespace {

using nlohmann::json;

struct Decoded {
    json header;
    json payload;
};

// Verifies the signature with libjwt under `secret` and returns both parts.
std::optional<Decoded> verify(const std::string& token, const std::string& secret) {
    // jwt_decode recomputes the signature when it is given a key and returns nonzero on a mismatch
    // or a malformed token, which becomes nullopt here.
    jwt_t* raw = nullptr;
    if (jwt_decode(&raw, token.c_str(), reinterpret_cast<const unsigned char*>(secret.data()),
                   static_cast<int>(secret.size())) != 0)
        return std::nullopt;
    // Owns the handle from here on, so the early return on a wrong algorithm frees it too.
    std::unique_ptr<jwt_t, decltype(&jwt_free)> jwt(raw, jwt_free);
    // The decoder takes the algorithm from the token's own header, so HS256 has to be demanded
    // separately.
    if (jwt_get_alg(jwt.get()) != JWT_ALG_HS256) return std::nullopt;
    // Both calls return malloc'ed strings that the caller must free. Parsing copies their content,
    // so they can go before the result is returned.
    char* headers = jwt_get_headers_json(jwt.get(), nullptr);
    char* grants = jwt_get_grants_json(jwt.get(), nullptr);
    Decoded d{json::parse(headers), json::parse(grants)};
    std::free(headers);
    std::free(grants);
    return d;
}

class TokenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A full copy, since the tests overwrite single fields of the shared settings and even
        // clear them.
        saved_ = Config::Settings().SfuServer;
        Config::Settings().SfuServer.Apikey = "media-key";
        Config::Settings().SfuServer.Secret = "a-secret-of-decent-length-0123456789";
    }
    void TearDown() override { Config::Settings().SfuServer = saved_; }
    Config::SfuServerModel saved_;
};

TEST_F(TokenTest, JoinTokenCarriesTheRegisteredAndVideoClaimsOnly) {
    // Read before issuing, so it is a lower bound for nbf. The two seconds allowed above it absorb
    // a clock tick or a slow run.
    const int64_t before = std::time(nullptr);
    auto token = token::GetJoinToken("42", "seat-id", "Ann");
    ASSERT_TRUE(token.has_value()) << token.error();
    auto decoded = verify(*token, "a-secret-of-decent-length-0123456789");
    ASSERT_TRUE(decoded.has_value());

    EXPECT_EQ(decoded->header.value("alg", ""), "HS256");
    EXPECT_EQ(decoded->header.value("typ", ""), "JWT");

    const json& p = decoded->payload;
    EXPECT_EQ(p["iss"], "media-key");
    EXPECT_EQ(p["sub"], "seat-id");
    EXPECT_EQ(p["name"], "Ann");
    // Compares the whole object, so a grant flag written without having been set would fail here.
    EXPECT_EQ(p["video"], (json{{"roomJoin", true}, {"room", "42"}}));
    const int64_t nbf = p["nbf"].get<int64_t>();
    EXPECT_GE(nbf, before);
    EXPECT_LE(nbf, before + 2);
    EXPECT_EQ(p["exp"].get<int64_t>() - nbf, 24 * 3600);
    for (const char* absent : {"aud", "iat", "jti", "sha256", "metadata", "identity"})
        EXPECT_FALSE(p.contains(absent)) << absent;
    // Exactly iss, sub, name, video, nbf and exp. The count also catches an extra claim that the
    // list above does not name.
    EXPECT_EQ(p.size(), 6u) << p.dump();
}

TEST_F(TokenTest, WrongSecretFailsVerification) {
    auto token = token::GetJoinToken("42", "seat-id", "Ann");
    ASSERT_TRUE(token.has_value());
    // Both secrets are 36 characters long, so the refusal comes from their content and not from a
    // difference in length.
    EXPECT_FALSE(verify(*token, "another-secret-of-decent-length-0000").has_value());
}

// The limit counts code points, not bytes: eight two-byte letters (16 bytes) shrink to seven (14
// bytes), and "a", an emoji and "bcdef" are seven code points in ten bytes.
TEST_F(TokenTest, NameIsCutToSevenCodePoints) {
    struct Case {
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {"Bob", "Bob"},
        {"Seven77", "Seven77"},
        {"Christopher", "Christo"},
        // Two-byte letters: 7 code points are 14 bytes, never half a letter.
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
        // Four-byte emoji mixed with ASCII.
        {"a\xF0\x9F\x98\x80"
         "bcdefgh",
         "a\xF0\x9F\x98\x80"
         "bcdef"},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto token = token::GetJoinToken("1", "id", c.name);
        ASSERT_TRUE(token.has_value()) << c.name;
        auto decoded = verify(*token, Config::Get().SfuServer.Secret);
        ASSERT_TRUE(decoded.has_value()) << c.name;
        // An empty name leaves the claim out altogether instead of writing an empty string.
        if (c.expected.empty())
            EXPECT_FALSE(decoded->payload.contains("name"));
        else
            EXPECT_EQ(decoded->payload["name"], c.expected) << c.name;
    }
}

TEST(CutCodePointsTest, InvalidBytesCountAsOneAndAreNotMerged) {
    // The literal is split because a hex escape swallows every hex digit after it, and a, b and c
    // are hex digits. The two invalid bytes use up two of the three code points, leaving one for
    // "a".
    EXPECT_EQ(token::CutCodePoints("\xFF\xFE"
                                   "abc",
                                   3),
              "\xFF\xFE"
              "a");
    // A truncated three-byte sequence: each byte is one code point.
    EXPECT_EQ(token::CutCodePoints("\xE2\x82"
                                   "x",
                                   2),
              "\xE2\x82");
    EXPECT_EQ(token::CutCodePoints("\xE2\x82\xAC\xE2\x82\xAC", 1), "\xE2\x82\xAC");
}

TEST_F(TokenTest, SameSecondGivesIdenticalTokensAndAnotherSecondDoesNot) {
    token::AccessToken a("k", "s3cret");
    token::VideoGrant grant;
    grant.RoomJoin = true;
    grant.Room = "7";
    a.SetIdentity("x").SetName("n").AddGrant(grant);
    // The time of issue is a parameter, so equal inputs must give equal bytes: nothing random,
    // such as a token id, may enter the token.
    EXPECT_EQ(*a.ToJWT(1700000000), *a.ToJWT(1700000000));
    EXPECT_NE(*a.ToJWT(1700000000), *a.ToJWT(1700000001));

    // Through the join path as well, retried until both fall in one second.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // If the clock still shows t0 after both calls, both tokens were issued in that second.
        // Otherwise the pair may straddle a tick and proves nothing, so the attempt is repeated.
        const auto t0 = std::time(nullptr);
        auto first = token::GetJoinToken("5", "p", "name");
        auto second = token::GetJoinToken("5", "p", "name");
        if (std::time(nullptr) != t0) continue;
        EXPECT_EQ(*first, *second);
        return;
    }
    FAIL() << "could not issue two tokens within one second";
}

// A missing credential is reported as a successful result holding an empty string, so a caller
// that looks only at has_value() will not notice it.
TEST_F(TokenTest, MissingKeyOrSecretGivesAnEmptyTokenWithoutError) {
    Config::Settings().SfuServer.Secret.clear();
    auto noSecret = token::GetJoinToken("1", "id", "n");
    ASSERT_TRUE(noSecret.has_value());
    EXPECT_EQ(*noSecret, "");

    // The secret is set again so that the key alone is missing in this half.
    Config::Settings().SfuServer.Secret = "s";
    Config::Settings().SfuServer.Apikey.clear();
    auto noKey = token::GetJoinToken("1", "id", "n");
    ASSERT_TRUE(noKey.has_value());
    EXPECT_EQ(*noKey, "");
}

TEST(AccessTokenTest, LifetimeAndOmissionRules) {
    token::AccessToken t("k", "s");
    t.SetValidFor(std::chrono::seconds(60));
    token::VideoGrant v;
    v.CanPublish = false;  // an optional flag that is set is written even when false
    v.CanPublishSources = {"camera"};
    t.AddGrant(v);
    auto decoded = verify(*t.ToJWT(1000), "s");
    ASSERT_TRUE(decoded.has_value());
    // 1000 + 60. The time lies far in the past and the token still decodes, so verify() says
    // nothing about expiry.
    EXPECT_EQ(decoded->payload["exp"], 1060);
    EXPECT_FALSE(decoded->payload.contains("sub"));
    EXPECT_EQ(decoded->payload["video"],
              (json{{"canPublish", false}, {"canPublishSources", {"camera"}}}));

    token::AccessToken negative("k", "s");
    negative.SetValidFor(std::chrono::seconds(-5));
    auto d2 = verify(*negative.ToJWT(1000), "s");
    ASSERT_TRUE(d2.has_value());
    // A negative lifetime falls back to the default of 24 hours: 1000 + 86400 = 87400.
    EXPECT_EQ(d2->payload["exp"], 1000 + 86400);
    EXPECT_FALSE(d2->payload.contains("video"));
}

}  // namespace
