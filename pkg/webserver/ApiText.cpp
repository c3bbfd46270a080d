/*
 * Trims, counts, cuts and compares API text. Trimming and cutting step through whole code points
 * and return new strings, and CutAndTrim chains the two. The comparisons work on bytes instead:
 * one hides where texts differ, the other folds letter case.
 */
#include "pkg/webserver/ApiText.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include "lib/text/Utf8.hpp"

namespace webserver {

namespace {

bool isSpace(char32_t c) {
    switch (c) {
        case U'\t':
        case U'\n':
        case U'\v':
        case U'\f':
        case U'\r':
        case U' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // Takes in the run of spaces U+2000 to U+200A; the zero width space U+200B just after
            // it does not count.
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

// By shape, here and in the cuts: API text has been read from JSON, which holds
// only valid UTF-8, so its code point boundaries are all these need.
std::string TrimSpace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const text::CodePoint c = text::decodeByShape(text, begin);
        if (!isSpace(c.value) || (c.size == 1 && c.value == text::kReplacement)) break;
        begin += c.size;
    }
    std::size_t end = text.size();
    // Stops at begin, so text made only of white space gives an empty string.
    while (end > begin) {
        const std::size_t start = text::startBeforeByShape(text, end);
        const text::CodePoint c = text::decodeByShape(text, start);
        if (!isSpace(c.value) || (c.size == 1 && c.value == text::kReplacement)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::size_t CountCodePoints(std::string_view text) {
    return text::countByShape(text);
}

std::string CutCodePoints(std::string_view text, std::size_t count) {
    return std::string(text::cutByShape(text, count));
}

// Cutting comes first, so leading spaces use up the count: two spaces and "abc" cut to 3 give "a".
std::string CutAndTrim(std::string_view text, std::size_t count) {
    return TrimSpace(CutCodePoints(text, count));
}

bool EqualConstantTime(std::string_view given, std::string_view expected) {
    // Comparing digests keeps the expected length out of the timing as well.
    std::array<unsigned char, SHA256_DIGEST_LENGTH> a{}, b{};
    SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a.data());
    SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), b.data());
    const bool digestsEqual = CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
    // A single & evaluates both sides, where && would skip the length test after a digest
    // mismatch.
    return digestsEqual & (given.size() == expected.size());
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    // The unsigned char parameters matter: std::tolower is undefined for negative values, which
    // bytes above 127 become where char is signed.
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace webserver
