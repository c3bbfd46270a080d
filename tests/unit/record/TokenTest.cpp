// The recording service's token: the exact claim set, a signature that
// checks under the shared key (HMAC computed here with OpenSSL), and the two
// failure texts.
#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include <string>

#include "pkg/record/Records.hpp"
#include "pkg/record/Token.hpp"

namespace {

// Gathers six bits per character and emits a byte once eight are there. For "eyJ" the values 30,
// 50 and 9 give '{' and then a double quote, with two bits left over.
std::string base64UrlDecode(std::string_view text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        const auto at = alphabet.find(c);
        // Padding counts as a bad character too, as tokens carry none. The returned text is not
        // JSON, so the parse in split fails on it.
        if (at == std::string::npos) return "<bad base64url>";
        value = (value << 6) | static_cast<unsigned>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Bits already emitted remain above the wanted ones, and the mask cuts them off.
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    return out;
}

std::string base64UrlEncode(const unsigned char* data, size_t size) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (size_t i = 0; i < size; ++i) {
        value = (value << 8) | data[i];
        bits += 8;
        // Up to four bits may be waiting when a byte arrives, making twelve, so one byte can yield
        // two characters.
        while (bits >= 6) {
            bits -= 6;
            out.push_back(alphabet[(value >> bits) & 0x3F]);
        }
    }
    // Left-over bits are filled with zeros on the right. A 32-byte MAC has 256 bits: 42 full
    // characters, then 4 bits shifted by 2 for the 43rd.
    if (bits > 0) out.push_back(alphabet[(value << (6 - bits)) & 0x3F]);
    return out;
}

struct Parts {
    record::Json header, claims;
    bool signatureChecks = false;
};

// Takes a compact token of three dot-separated parts and checks its signature independently of the
// code that signed it.
Parts split(const std::string& token, const std::string& key) {
    const auto first = token.find('.');
    const auto second = token.find('.', first + 1);
    Parts parts;
    parts.header = record::Json::parse(base64UrlDecode(token.substr(0, first)));
    parts.claims =
        record::Json::parse(base64UrlDecode(token.substr(first + 1, second - first - 1)));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The signature covers the encoded header and claims with the dot between them, not the
    // decoded JSON.
    const std::string signedPart = token.substr(0, second);
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size(), mac,
         &length);
    // Compares in encoded form, so padding or a different alphabet in the token would also fail.
    parts.signatureChecks = base64UrlEncode(mac, length) == token.substr(second + 1);
    return parts;
}

TEST(RecorderToken, CarriesTheRegisteredClaimsAndEveryFieldOfTheRecord) {
    const record::StartRecordRequest start{"pid-1", 12, "", "record", "12x.mp4", "host-secret"};
    const record::StopRecordRequest stop{7, ""};
    // The expected fields are written out by hand, so a field lost in ToJson cannot go missing on
    // both sides. The stop record has an empty Secret, which must still become a claim.
    const struct {
        record::Json record;
        record::Json fields;
    } cases[] = {
        {record::ToJson(start),
         {{"UserPID", "pid-1"},
          {"MeetID", 12},
          {"RtmpUrl", ""},
          {"Type", "record"},
          {"FileName", "12x.mp4"},
          {"Secret", "host-secret"}}},
        {record::ToJson(stop), {{"MeetID", 7}, {"Secret", ""}}},
    };
    for (const auto& c : cases) {
        auto token = record::SignRecord(c.record, "shared-key", 1700000000);
        ASSERT_TRUE(token) << token.error();
        const Parts parts = split(*token, "shared-key");
        EXPECT_TRUE(parts.signatureChecks);
        // Guards the check itself: a comparison that always succeeded would be caught here.
        EXPECT_FALSE(split(*token, "other-key").signatureChecks);
        EXPECT_EQ(parts.header, (record::Json{{"alg", "HS256"}, {"typ", "JWT"}}));
        // The token is valid from the signing time for 120 seconds, so 1700000000 expires at
        // 1700000120.
        record::Json expected = {{"iss", "issuer"},
                                 {"sub", "subject"},
                                 {"aud", {"leela", "fry"}},
                                 {"nbf", 1700000000},
                                 {"exp", 1700000120}};
        // The fields of the record lie beside the registered claims at the top level, not in a
        // nested object.
        for (const auto& [name, value] : c.fields.items()) expected[name] = value;
        // Compared as sets of keys and values: libjwt orders the claims its own way.
        EXPECT_EQ(nlohmann::json::parse(parts.claims.dump()),
                  nlohmann::json::parse(expected.dump()));
    }
}

TEST(RecorderToken, FailuresSayWhichStepFailed) {
    // An empty key is refused before any claims are handled, hence the different prefix from the
    // failure below.
    auto noKey = record::SignRecord(record::ToJson(record::StopRecordRequest{1, "s"}), "", 1);
    ASSERT_FALSE(noKey);
    EXPECT_TRUE(noKey.error().starts_with("making signer: ")) << noKey.error();

    record::StartRecordRequest notText;
    // The bytes FF and FE never occur in UTF-8, so this string cannot be written as JSON text.
    notText.RtmpUrl = "rtmp://x/\xff\xfe";
    auto badField = record::SignRecord(record::ToJson(notText), "key", 1);
    ASSERT_FALSE(badField);
    EXPECT_TRUE(badField.error().starts_with("signing JWT: ")) << badField.error();
}

}  // namespace
