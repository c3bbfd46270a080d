// The service's check of the meeting server's tokens: what the server's own
// signer makes passes, and every way a token can be wrong is refused with a
// reason that never shows the key.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "pkg/record/Records.hpp"
#include "pkg/record/Token.hpp"
#include "recorder/Token.hpp"

namespace {

// Makes tokens, by hand or through record::SignRecord, and gives them to recorder::verifyToken
// together with a chosen clock value, so no result depends on the real time. A hand-made token is
// the encoded header, the encoded claims and an HMAC over both, which lets a case spoil one part
// while the rest stays right. The refusals run from one table, where each error must contain its
// expected reason and must not contain kKey. The last test covers the times and the audience form
// that still pass.
constexpr int64_t kNow = 1'800'000'000;
const std::string kKey = "shared-token-key-0123";

// Bits not yet written wait at the low end of `value`; older bits shifted out at the top are
// already written, so the unsigned overflow does no harm. There is no '=' padding, as JWS
// requires. For "a" (01100001) the loop writes 011000 = 24, 'Y', and the two bits left over, 01,
// become 010000 = 16, 'Q', giving "YQ".
std::string base64Url(std::string_view bytes) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        value = (value << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(alphabet[(value >> bits) & 63]);
        }
    }
    if (bits > 0) out.push_back(alphabet[(value << (6 - bits)) & 63]);
    return out;
}

// A token with any header and claims, signed with HMAC of `digest`.
std::string handMade(const std::string& header, const nlohmann::json& claims,
                     const std::string& key = kKey, const EVP_MD* digest = EVP_sha256()) {
    // The HMAC covers the encoded text with its dot, not the raw JSON, so changing one character
    // of either part breaks the signature.
    const std::string input = base64Url(header) + "." + base64Url(claims.dump());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(digest, key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
    // HMAC sets `length` to the digest's size, 32 bytes for SHA-256 and 64 for SHA-512, and only
    // that much of `mac` is filled.
    return input + "." + base64Url(std::string_view(reinterpret_cast<char*>(mac), length));
}

// Valid from kNow up to kNow + 120; the time cases below are counted from these two ends.
nlohmann::json goodClaims() {
    return {{"aud", {"leela", "fry"}}, {"nbf", kNow}, {"exp", kNow + 120}, {"MeetID", 7}};
}

const std::string kHs256 = R"({"alg":"HS256","typ":"JWT"})";

TEST(RecorderToken, TheServersOwnTokenPassesWithItsRecord) {
    record::StartRecordRequest request{"seatkey0123456789abc",       12,
                                       "rtmp://live/app/key",        "both",
                                       "1220240305T090702+0330.mp4", "host-secret"};
    auto jwt = record::SignRecord(record::ToJson(request), kKey, kNow);
    ASSERT_TRUE(jwt) << jwt.error();
    auto claims = recorder::verifyToken(*jwt, kKey, kNow + 5);
    ASSERT_TRUE(claims) << claims.error();
    EXPECT_EQ((*claims)["UserPID"], "seatkey0123456789abc");
    EXPECT_EQ((*claims)["MeetID"], 12);
    EXPECT_EQ((*claims)["FileName"], "1220240305T090702+0330.mp4");
    EXPECT_EQ((*claims)["Secret"], "host-secret");
}

TEST(RecorderToken, RefusesEveryWrongToken) {
    // Changes a fresh copy of the good claims, so one case cannot affect another.
    auto claimsWith = [](auto change) {
        nlohmann::json c = goodClaims();
        change(c);
        return c;
    };
    const std::string good = handMade(kHs256, goodClaims());
    // The closing dot keeps the three-part shape of a JWS with an empty signature.
    const std::string noneHeader =
        base64Url(R"({"alg":"none","typ":"JWT"})") + "." + base64Url(goodClaims().dump()) + ".";
    struct Case {
        const char* name;
        std::string token;
        int64_t now;
        const char* reason;  // part of the error text
    };
    // An empty reason accepts whatever error text comes, since find("") gives 0. The HS512 token
    // is correctly signed with the right key, so its algorithm is the only ground for refusing it.
    // The changed body sits between the first and last dot of a good token, whose old signature no
    // longer fits. With exp at kNow + 120, refusal begins exactly at exp plus the leeway; before
    // nbf it begins one second beyond the leeway.
    const std::vector<Case> cases = {
        {"empty", "", kNow, "no token"},
        {"not a JWS", "abc.def", kNow, "signature"},
        {"other key", handMade(kHs256, goodClaims(), "another-key"), kNow, "signature"},
        {"unsigned", noneHeader, kNow, ""},
        {"HS512", handMade(R"({"alg":"HS512","typ":"JWT"})", goodClaims(), kKey, EVP_sha512()),
         kNow, ""},
        {"body changed",
         good.substr(0, good.find('.') + 1) +
             base64Url(claimsWith([](auto& c) { c["MeetID"] = 8; }).dump()) +
             good.substr(good.rfind('.')),
         kNow, "signature"},
        {"no audience", handMade(kHs256, claimsWith([](auto& c) { c.erase("aud"); })), kNow,
         "not meant"},
        {"other audience", handMade(kHs256, claimsWith([](auto& c) { c["aud"] = {"fry"}; })), kNow,
         "not meant"},
        {"no expiry", handMade(kHs256, claimsWith([](auto& c) { c.erase("exp"); })), kNow,
         "no expiry"},
        {"expired", good, kNow + 120 + recorder::kClockLeewaySeconds, "expired"},
        {"not yet valid", good, kNow - recorder::kClockLeewaySeconds - 1, "not valid yet"},
    };
    for (const auto& c : cases) {
        auto claims = recorder::verifyToken(c.token, kKey, c.now);
        ASSERT_FALSE(claims) << c.name;
        EXPECT_NE(claims.error().find(c.reason), std::string::npos)
            << c.name << ": " << claims.error();
        EXPECT_EQ(claims.error().find(kKey), std::string::npos) << c.name;
    }
}

TEST(RecorderToken, AcceptsWithinTheClockLeeway) {
    const std::string good = handMade(kHs256, goodClaims());
    // The outermost seconds that still pass: one second later, or one earlier at the other end, is
    // refused in the table above.
    for (int64_t now : {kNow - recorder::kClockLeewaySeconds, kNow,
                        kNow + 120 + recorder::kClockLeewaySeconds - 1})
        EXPECT_TRUE(recorder::verifyToken(good, kKey, now)) << now;
    EXPECT_TRUE(recorder::verifyToken(handMade(kHs256,
                                               [] {
                                                   // JWT allows `aud` to be one string as well as an
                                                   // array.
                                                   auto c = goodClaims();
                                                   c["aud"] = "leela";
                                                   return c;
                                               }()),
                                      kKey, kNow))
        << "a single audience as text";
}

}  // namespace
