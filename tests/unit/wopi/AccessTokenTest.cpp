/*
 * Checks the signed tokens that carry a participant's access to one document, and the base64url
 * text they are written in. A token is two base64url parts joined by a dot: the claims as JSON,
 * then an HMAC-SHA256 signature. issueToken builds it from a grant and a key; verifyToken takes
 * the key, the document asked for and the current time, and returns the grant or the reason for
 * refusal. Time is passed in as milliseconds, so expiry is tested without waiting.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/wopi/AccessToken.hpp"
#include "pkg/wopi/Base64Url.hpp"

namespace {

constexpr std::string_view kKey = "server-key";
constexpr int64_t kNow = 1'700'000'000'000;

wopi::TokenGrant annsGrant() {
    wopi::TokenGrant grant;
    grant.meetId = 7;
    grant.fileName = "abc.odt";
    grant.seatId = "seat-ann";
    // The quote, the two-byte UTF-8 letter and the newline must survive the trip through JSON and
    // base64url unchanged.
    grant.name = "Ann \"A\" \xc3\xa9\n";
    grant.canWrite = true;
    grant.expiresMs = kNow + 1000;
    return grant;
}

wopi::FileRef fileOf(const char* id) {
    // The result is dereferenced unchecked, so pass only ids that parseFileId accepts.
    return *wopi::parseFileId(id);
}

// The token with its claims replaced by `claims`, the signature kept.
std::string withClaims(const std::string& token, const nlohmann::json& claims) {
    // The part from the dot onwards is kept, dot included, so the old signature now stands beside
    // claims it was not made for.
    return wopi::encodeBase64Url(claims.dump()) + token.substr(token.find('.'));
}

TEST(Base64Url, RoundTripsEveryLengthAndRefusesOtherText) {
    std::string bytes;
    for (int n = 0; n < 40; ++n) {
        const std::string encoded = wopi::encodeBase64Url(bytes);
        EXPECT_EQ(encoded.find_first_of("+/="), std::string::npos) << encoded;
        EXPECT_EQ(wopi::decodeBase64Url(encoded), bytes) << encoded;
        // Grows the input by one byte a round, starting from empty. Lengths 0 to 39 cover each
        // remainder modulo 3, and the step of 37 varies the byte values.
        bytes += static_cast<char>(n * 37 + 251);
    }
    // The bits of fb ff split into 62, 63 and, padded with two zero bits, 60: the characters "-",
    // "_" and "8".
    EXPECT_EQ(wopi::encodeBase64Url("\xfb\xff"), "-_8");
    // "-_9" differs from "-_8" only in the two spare bits, which must be zero; otherwise two texts
    // would decode to the same bytes. A lone "a" carries six bits, too few for a byte.
    for (const char* bad : {"a", "ab=", "a+bc", "a/bc", "ab c", "-_9"})
        EXPECT_FALSE(wopi::decodeBase64Url(bad)) << bad;
}

TEST(AccessToken, IssuedTokenGivesBackItsGrantForItsDocumentOnly) {
    const std::string token = wopi::issueToken(kKey, annsGrant());
    EXPECT_EQ(token.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
              std::string::npos);
    const auto grant = wopi::verifyToken(kKey, token, fileOf("7_abc.odt"), kNow);
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->seatId, "seat-ann");
    EXPECT_EQ(grant->name, annsGrant().name);
    EXPECT_TRUE(grant->canWrite);
    EXPECT_EQ(grant->expiresMs, kNow + 1000);
    // The meeting's number in another spelling is the same document.
    EXPECT_TRUE(wopi::verifyToken(kKey, token, fileOf("007_abc.odt"), kNow));
}

TEST(AccessToken, RefusesForgedForeignExpiredAndMalformedTokens) {
    const std::string token = wopi::issueToken(kKey, annsGrant());
    const std::string mac = token.substr(token.find('.') + 1);
    auto claims = nlohmann::json::parse(*wopi::decodeBase64Url(token.substr(0, token.find('.'))));
    auto otherSeat = claims;
    otherSeat["s"] = "seat-bob";
    auto readOnlyMadeWritable = annsGrant();
    readOnlyMadeWritable.canWrite = false;
    const std::string readOnly = wopi::issueToken(kKey, readOnlyMadeWritable);
    auto writable =
        nlohmann::json::parse(*wopi::decodeBase64Url(readOnly.substr(0, readOnly.find('.'))));
    // Starts from a token issued read-only and turns on just the write claim, so the signature is
    // the one thing that can give it away.
    writable["w"] = true;
    auto later = claims;
    later["e"] = kNow + 3'600'000;
    std::string flipped = token;
    // The first character lies wholly within the signature's bits. Changing the last one could set
    // its spare bits and be refused as malformed rather than forged.
    char& first = flipped[token.find('.') + 1];
    first = first == 'A' ? 'B' : 'A';

    using R = wopi::TokenRefusal;
    struct Case {
        const char* what;
        std::string token;
        const char* file;
        int64_t now;
        R refusal;
    };
    // With its dot kept, an empty signature is well formed and counts as forged; without a dot the
    // text is malformed. The expiry moment itself is already too late: a token valid until kNow +
    // 1000 is refused at exactly that time.
    const Case cases[] = {
        {"another key", wopi::issueToken("other-key", annsGrant()), "7_abc.odt", kNow, R::forged},
        {"another seat written in", withClaims(token, otherSeat), "7_abc.odt", kNow, R::forged},
        {"write access written in", withClaims(readOnly, writable), "7_abc.odt", kNow, R::forged},
        {"expiry moved", withClaims(token, later), "7_abc.odt", kNow, R::forged},
        {"signature changed", flipped, "7_abc.odt", kNow, R::forged},
        {"no signature", token.substr(0, token.find('.') + 1), "7_abc.odt", kNow, R::forged},
        {"another document", token, "7_other.odt", kNow, R::otherFile},
        {"another meeting", token, "8_abc.odt", kNow, R::otherFile},
        {"at its expiry", token, "7_abc.odt", kNow + 1000, R::expired},
        {"after its expiry", token, "7_abc.odt", kNow + 86'400'000, R::expired},
        {"no dot", "abc", "7_abc.odt", kNow, R::malformed},
        {"empty", "", "7_abc.odt", kNow, R::malformed},
        {"not base64url", token.substr(0, token.find('.')) + ".a+b/", "7_abc.odt", kNow,
         R::malformed},
        {"the user name of old", "Ann", "7_abc.odt", kNow, R::malformed},
    };
    for (const auto& c : cases) {
        const auto grant = wopi::verifyToken(kKey, c.token, fileOf(c.file), c.now);
        ASSERT_FALSE(grant) << c.what;
        EXPECT_EQ(grant.error(), c.refusal) << c.what << ": " << wopi::refusalText(grant.error());
    }
    // 32 bytes are 256 bits; at six bits a character and no padding that takes 43.
    EXPECT_EQ(mac.size(), 43u);  // the whole 32 bytes of HMAC-SHA256
}

}  // namespace
