/*
 * Builds masked client frames and cuts server frames out of received bytes, keeping no state
 * between calls. The writer appends, so frames can queue in one buffer; the parser reads only the
 * front, so a caller skips the consumed bytes before parsing again.
 */
#include "bench/common/WsFrames.hpp"

#include <cstring>

namespace hubclient::ws {

void AppendClientFrame(std::string& out, Opcode opcode, std::string_view payload,
                       uint32_t maskKey) {
    const size_t length = payload.size();
    out.push_back(static_cast<char>(0x80 | opcode));
    // Picks the shortest length form, high byte first: 300 goes out as 0xFE 0x01 0x2C.
    if (length < 126) {
        out.push_back(static_cast<char>(0x80 | length));
    } else if (length <= 0xFFFF) {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(length >> 8));
        out.push_back(static_cast<char>(length & 0xFF));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    // The key is sent and applied in the same memory order, so host endianness does not matter.
    unsigned char mask[4];
    std::memcpy(mask, &maskKey, 4);
    out.append(reinterpret_cast<const char*>(mask), 4);
    const size_t start = out.size();
    out.append(payload);
    for (size_t i = 0; i < length; ++i)
        out[start + i] = static_cast<char>(out[start + i] ^ mask[i & 3]);
}

// Sets frame and consumed only when returning ParseStatus::frame; the payload is a view into data,
// valid only while those bytes stay put.
ParseStatus ParseServerFrame(std::string_view data, ServerFrame& frame, size_t& consumed) {
    if (data.size() < 2) return ParseStatus::needMore;
    const auto b0 = static_cast<uint8_t>(data[0]);
    const auto b1 = static_cast<uint8_t>(data[1]);
    if ((b0 & 0x70) != 0 || (b1 & 0x80) != 0)
        return ParseStatus::invalid;  // no extensions, no mask
    size_t header = 2;
    uint64_t length = b1 & 0x7F;
    if (length == 126) {
        if (data.size() < 4) return ParseStatus::needMore;
        length = (uint64_t{static_cast<uint8_t>(data[2])} << 8) | static_cast<uint8_t>(data[3]);
        header = 4;
    } else if (length == 127) {
        if (data.size() < 10) return ParseStatus::needMore;
        length = 0;
        for (size_t i = 2; i < 10; ++i) length = (length << 8) | static_cast<uint8_t>(data[i]);
        header = 10;
    }
    // The checks above keep header within data.size(), so this cannot wrap, whereas header +
    // length could for a huge length.
    if (data.size() - header < length) return ParseStatus::needMore;
    frame.opcode = static_cast<Opcode>(b0 & 0x0F);
    frame.fin = (b0 & 0x80) != 0;
    frame.payload = data.substr(header, length);
    consumed = header + length;
    return ParseStatus::frame;
}

}  // namespace hubclient::ws
