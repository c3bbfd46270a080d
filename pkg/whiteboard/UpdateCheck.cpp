/*
 * Tests an update text in rising order of cost: whether it is base64, then its size worked out
 * from the text alone, and only then the decoded bytes against the Yjs format. Text over the bound
 * is therefore refused before a buffer is allocated for it. decodeBase64 relies on IsUpdateText
 * having passed the text first.
 */
#include "pkg/whiteboard/UpdateCheck.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "lib/yjs/UpdateFormat.hpp"
#include "pkg/whiteboard/ProfessionalDoc.hpp"

namespace whiteboard {

namespace {

constexpr std::array<int8_t, 256> base64Values() {
    std::array<int8_t, 256> values{};
    values.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) values[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    return values;
}

// Text already known to be standard base64 (IsUpdateText).
std::vector<uint8_t> decodeBase64(const std::string& text) {
    static constexpr auto values = base64Values();
    std::vector<uint8_t> bytes;
    bytes.reserve(DecodedSize(text));
    uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const int8_t value = values[static_cast<uint8_t>(c)];
        if (value < 0) break;  // padding
        // Older bits may shift out at the top, as only the newest count bits are still needed.
        // "QUI=" gives the values 16, 20 and 8, and so the bytes 65 and 66.
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<uint8_t>(bits >> count));
        }
    }
    return bytes;
}

}  // namespace

size_t DecodedSize(const std::string& text) {
    size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '=' && padding < 2; ++it) ++padding;
    // "QUI=" has one padding character: 4 / 4 * 3 - 1 = 2 bytes.
    return text.size() / 4 * 3 - (text.size() % 4 == 0 ? padding : 0);
}

std::expected<size_t, UpdateRefusal> CheckUpdate(const std::string& text, size_t maxBytes) {
    if (!IsUpdateText(text)) return std::unexpected(UpdateRefusal{"notYjsUpdate", "not base64"});
    const size_t size = DecodedSize(text);
    if (size > maxBytes)
        return std::unexpected(UpdateRefusal{"updateTooLarge", std::to_string(size) + " bytes"});
    const auto bytes = decodeBase64(text);
    if (auto checked = yjs::checkUpdate(bytes); !checked)
        return std::unexpected(UpdateRefusal{"notYjsUpdate", checked.error()});
    return size;
}

}  // namespace whiteboard
