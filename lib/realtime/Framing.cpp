/*
 * Encodes varints and cuts frames off the front of a byte view, keeping no state between calls.
 * The cutters report how many bytes to drop, so the caller owns the buffer, tries again with more
 * bytes after needMore, and must be done with a payload view before the buffer changes.
 */
#include "lib/realtime/Framing.hpp"

namespace realtime::framing {

void AppendVarint(std::string& out, uint64_t value) {
    while (value >= 0x80) {
        // The low seven bits go first, with the high bit saying that more follow: 300 becomes 0xAC
        // 0x02.
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

size_t VarintSize(uint64_t value) {
    size_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

VarintResult ReadVarint(std::string_view data) {
    uint64_t value = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        if (i == kMaxVarintSize) return {Status::malformed, 0, 0};
        const auto byte = static_cast<uint8_t>(data[i]);
        // The tenth byte holds bit 63 only.
        if (i == kMaxVarintSize - 1 && byte > 1) return {Status::malformed, 0, 0};
        value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) return {Status::frame, value, i + 1};
    }
    if (data.size() >= kMaxVarintSize) return {Status::malformed, 0, 0};
    return {Status::needMore, 0, 0};
}

FrameResult NextDelimited(std::string_view data, size_t maxFrameSize) {
    const VarintResult prefix = ReadVarint(data);
    if (prefix.status != Status::frame) return {prefix.status, {}, 0};
    // Tested before the narrowing cast and before the payload has arrived, so a huge announced
    // length is refused without waiting for its bytes.
    if (prefix.value > maxFrameSize) return {Status::tooLarge, {}, 0};
    const auto length = static_cast<size_t>(prefix.value);
    if (data.size() - prefix.size < length) return {Status::needMore, {}, 0};
    return {Status::frame, data.substr(prefix.size, length), prefix.size + length};
}

FrameResult NextLine(std::string_view data, size_t maxFrameSize, bool endOfData) {
    const size_t newline = data.find('\n');
    if (newline == std::string_view::npos) {
        // Exactly maxFrameSize bytes may still be a full line whose newline comes next, so only a
        // longer run is refused.
        if (data.size() > maxFrameSize) return {Status::tooLarge, {}, 0};
        if (!endOfData || data.empty()) return {Status::needMore, {}, 0};
        return {Status::frame, data, data.size()};
    }
    if (newline > maxFrameSize) return {Status::tooLarge, {}, 0};
    return {Status::frame, data.substr(0, newline), newline + 1};
}

}  // namespace realtime::framing
