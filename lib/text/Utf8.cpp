/*
 * Reads UTF-8 by byte offset through two step functions: strictLength tests a sequence fully and
 * gives 0 where none starts, while decodeByShape looks only at bit patterns and gives a size of at
 * least 1. The counting, cutting and replacing loops add these steps to an index, so a step of 0
 * would hang them. Nothing is kept between calls, and the cut functions return views into the
 * caller's bytes.
 */
#include "lib/text/Utf8.hpp"

namespace text {

namespace {

// Where char is signed, bytes from 0x80 up are negative and would pass as ASCII in lead < 0x80
// without this cast.
unsigned char byteAt(std::string_view text, std::size_t i) {
    return static_cast<unsigned char>(text[i]);
}

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Strict: one step forward, a byte that starts no sequence being a step of its own.
std::size_t strictStep(std::string_view text, std::size_t at) {
    const std::size_t length = strictLength(text, at);
    // Turning 0 into 1 keeps countStrict and cutStrict moving over bad bytes.
    return length == 0 ? 1 : length;
}

}  // namespace

std::size_t strictLength(std::string_view text, std::size_t at) {
    const unsigned char lead = byteAt(text, at);
    if (lead < 0x80) return 1;
    // Well-formed sequences by their lead byte: the second byte's range shuts
    // out overlong forms (after E0, F0), surrogates (after ED) and values past
    // U+10FFFF (after F4); C0, C1 and F5 to FF lead nothing.
    std::size_t length;
    // Four leads narrow this range: E0 80 80 fails as 0x80 is below 0xA0, and ED A0 80 (U+D800) as
    // 0xA0 is above 0x9F.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Must precede the reads past the lead; the subtraction cannot wrap while `at` is inside text.
    if (text.size() - at < length) return 0;
    if (byteAt(text, at + 1) < low || byteAt(text, at + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (!isContinuation(byteAt(text, at + k))) return 0;
    return length;
}

bool isValid(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (byteAt(text, i) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = strictLength(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// The bytes 61 E2 82 count as 3: the letter, the lead cut short, and its leftover continuation.
std::size_t countStrict(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) i += strictStep(text, i);
    return count;
}

std::string_view cutStrict(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t taken = 0; taken < count && i < text.size(); ++taken) i += strictStep(text, i);
    return text.substr(0, i);
}

std::string replaceInvalid(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = strictLength(text, i);
        if (length == 0) {
            out += kReplacementUtf8;
            // Only one byte is passed over, so a good sequence right after a bad lead survives: C3
            // 41 becomes U+FFFD and "A".
            i += 1;
        } else {
            out += text.substr(i, length);
            i += length;
        }
    }
    return out;
}

CodePoint decodeByShape(std::string_view text, std::size_t at) {
    const unsigned char lead = byteAt(text, at);
    // The payload bits of the continuation byte k places after the lead, or -1.
    const auto next = [&](std::size_t k) -> int {
        if (at + k >= text.size()) return -1;
        const unsigned char byte = byteAt(text, at + k);
        return isContinuation(byte) ? (byte & 0x3F) : -1;
    };
    if (lead < 0x80) return {lead, 1};
    if ((lead & 0xE0) == 0xC0) {
        const int c1 = next(1);
        if (c1 >= 0) return {(char32_t(lead & 0x1F) << 6) | char32_t(c1), 2};
    } else if ((lead & 0xF0) == 0xE0) {
        // c2 stays -1 when c1 fails, so testing the last one covers both. E2 82 AC gives 0x2000 |
        // 0x80 | 0x2C = U+20AC.
        const int c1 = next(1), c2 = c1 >= 0 ? next(2) : -1;
        if (c2 >= 0) return {(char32_t(lead & 0x0F) << 12) | (char32_t(c1) << 6) | char32_t(c2), 3};
    } else if ((lead & 0xF8) == 0xF0) {
        const int c1 = next(1), c2 = c1 >= 0 ? next(2) : -1, c3 = c2 >= 0 ? next(3) : -1;
        if (c3 >= 0)
            return {(char32_t(lead & 0x07) << 18) | (char32_t(c1) << 12) | (char32_t(c2) << 6) |
                        char32_t(c3),
                    4};
    }
    return {kReplacement, 1};
}

// Steps back over at most three continuation bytes, then decodes forward to confirm. For 41 82 and
// end 2 it lands on 41, whose size 1 is not 2, so the stray byte at 1 is returned.
std::size_t startBeforeByShape(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    for (std::size_t steps = 0; start > 0 && steps < 3 && isContinuation(byteAt(text, start));
         ++steps)
        --start;
    // Only a sequence that reads as exactly the bytes up to `end` is one code point.
    if (decodeByShape(text, start).size == end - start) return start;
    return end - 1;
}

std::size_t countByShape(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) i += decodeByShape(text, i).size;
    return count;
}

std::string_view cutByShape(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t taken = 0; taken < count && i < text.size(); ++taken)
        i += decodeByShape(text, i).size;
    return text.substr(0, i);
}

std::string_view cutBytes(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // text[end] is readable because the text is longer than maxBytes. E2 82 AC with a budget of 2
    // backs up to 0 and gives an empty view.
    std::size_t end = maxBytes;
    while (end > 0 && isContinuation(byteAt(text, end))) --end;
    return text.substr(0, end);
}

}  // namespace text
