/*
 * Converts between bytes and unpadded base64url through a bit buffer, 8 bits in and 6 out to
 * encode, the reverse to decode. Both directions use one alphabet, from which the decode table is
 * built at compile time. Decoding is strict: padding, foreign characters and stray bits give
 * nullopt.
 */
#include "pkg/wopi/Base64Url.hpp"

#include <array>
#include <cstdint>

namespace wopi {

namespace {

constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> base64UrlValues() {
    std::array<int8_t, 256> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < kBase64UrlAlphabet.size(); ++i)
        values[static_cast<unsigned char>(kBase64UrlAlphabet[i])] = static_cast<int8_t>(i);
    return values;
}

}  // namespace

std::string encodeBase64Url(std::string_view bytes) {
    std::string out;
    // Rounded up: 1, 2 and 3 bytes need 2, 3 and 4 characters.
    out.reserve((bytes.size() * 4 + 2) / 3);
    uint32_t bits = 0;
    int count = 0;
    for (const char c : bytes) {
        bits = (bits << 8) | static_cast<unsigned char>(c);
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += kBase64UrlAlphabet[(bits >> count) & 63];
        }
    }
    // Fills the last 2 or 4 bits up with zeros on the right: the byte 65 gives 16 and 16, "QQ".
    if (count > 0) out += kBase64UrlAlphabet[(bits << (6 - count)) & 63];
    return out;
}

// "QQ" decodes to the byte 65, while "QR" leaves a 1 in the four spare bits and is refused.
std::optional<std::string> decodeBase64Url(std::string_view text) {
    static constexpr auto kValues = base64UrlValues();
    // One leftover character carries only 6 bits: never a whole byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const int8_t value = kValues[static_cast<unsigned char>(c)];
        if (value < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    // The bits left over must be zero: each byte string has one encoding.
    if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace wopi
