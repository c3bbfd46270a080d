/*
 * Finds control bytes and rewrites them as visible escapes, leaving the rest of the text as it
 * was.
 */
#include "lib/logging/LineEscape.hpp"

#include <algorithm>

namespace logging {

namespace {

bool isControl(char c) {
    // Where char is signed, UTF-8 bytes above 0x7f are negative and would pass as below 0x20
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

}  // namespace

bool HasControl(std::string_view text) {
    return std::ranges::any_of(text, isControl);
}

std::string EscapeControl(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 16);
    for (const char c : text) {
        if (!isControl(c)) {
            out += c;
            continue;
        }
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                const auto byte = static_cast<unsigned char>(c);
                out += "\\x";
                // One hex digit per half byte, so the width is fixed at two: 0x1b gives "\x1b" and
                // 0x01 gives "\x01".
                out += kHex[byte >> 4];
                out += kHex[byte & 0xf];
            }
        }
    }
    return out;
}

}  // namespace logging
