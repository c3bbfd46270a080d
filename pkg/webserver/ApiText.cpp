#include "pkg/webserver/ApiText.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>

namespace webserver {

namespace {

// Decodes the code point that starts at `i`; returns its length in bytes (1 for a stray byte).
std::size_t decodeAt(std::string_view text, std::size_t i, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    auto cont = [&](std::size_t k) -> int {
        if (i + k >= text.size()) return -1;
        const auto b = static_cast<unsigned char>(text[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    if ((b0 & 0xE0) == 0xC0) {
        const int c1 = cont(1);
        if (c1 >= 0) {
            out = (char32_t(b0 & 0x1F) << 6) | char32_t(c1);
            return 2;
        }
    } else if ((b0 & 0xF0) == 0xE0) {
        const int c1 = cont(1), c2 = c1 >= 0 ? cont(2) : -1;
        if (c2 >= 0) {
            out = (char32_t(b0 & 0x0F) << 12) | (char32_t(c1) << 6) | char32_t(c2);
            return 3;
        }
    } else if ((b0 & 0xF8) == 0xF0) {
        const int c1 = cont(1), c2 = c1 >= 0 ? cont(2) : -1, c3 = c2 >= 0 ? cont(3) : -1;
        if (c3 >= 0) {
            out = (char32_t(b0 & 0x07) << 18) | (char32_t(c1) << 12) | (char32_t(c2) << 6) |
                  char32_t(c3);
            return 4;
        }
    }
    out = 0xFFFD;
    return 1;
}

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
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Start of the code point that ends just before `end`.
std::size_t previousStart(std::string_view text, std::size_t end) {
    std::size_t i = end - 1;
    std::size_t steps = 0;
    while (i > 0 && steps < 3 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
        --i;
        ++steps;
    }
    char32_t c;
    // Only a sequence that decodes to exactly the bytes up to `end` is one code point.
    if (decodeAt(text, i, c) == end - i) return i;
    return end - 1;
}

}  // namespace

std::string TrimSpace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c;
        const std::size_t n = decodeAt(text, begin, c);
        if (!isSpace(c) || (n == 1 && c == 0xFFFD)) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = previousStart(text, end);
        char32_t c;
        const std::size_t n = decodeAt(text, start, c);
        if (!isSpace(c) || (n == 1 && c == 0xFFFD)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::size_t CountCodePoints(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        char32_t c;
        i += decodeAt(text, i, c);
    }
    return count;
}

std::string CutCodePoints(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t taken = 0; i < text.size() && taken < count; ++taken) {
        char32_t c;
        i += decodeAt(text, i, c);
    }
    return std::string(text.substr(0, i));
}

std::string CutAndTrim(std::string_view text, std::size_t count) {
    return TrimSpace(CutCodePoints(text, count));
}

bool EqualConstantTime(std::string_view given, std::string_view expected) {
    // Comparing digests keeps the expected length out of the timing as well.
    std::array<unsigned char, SHA256_DIGEST_LENGTH> a{}, b{};
    SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a.data());
    SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), b.data());
    const bool digestsEqual = CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
    return digestsEqual & (given.size() == expected.size());
}

}  // namespace webserver
