#include "pkg/chat/TextLimit.hpp"

namespace chat {

namespace {

// Length of the well-formed UTF-8 sequence at text[i], 0 when none starts there.
size_t sequenceLength(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > text.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (size_t k = 2; k < len; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return len;
}

}  // namespace

size_t CountCodePoints(std::string_view text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++count) {
        const size_t len = sequenceLength(text, i);
        i += len == 0 ? 1 : len;
    }
    return count;
}

std::optional<std::string> LimitText(std::string_view text, size_t limit, bool* cut) {
    if (cut) *cut = false;
    if (text.empty()) return std::nullopt;
    if (CountCodePoints(text) <= limit) return std::string(text);
    if (cut) *cut = true;
    std::string out;
    size_t i = 0;
    for (size_t n = 0; n < limit && i < text.size(); ++n) {
        const size_t len = sequenceLength(text, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i += 1;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace chat
