#pragma once
// WebSocket frames (RFC 6455) as a client writes and reads them: client
// frames are masked, server frames are not. Kept to what the load generator
// needs: whole messages in single frames out, any frames in.
#include <cstdint>
#include <string>
#include <string_view>

namespace hubclient::ws {

enum Opcode : uint8_t {
    kContinuation = 0x0,
    kText = 0x1,
    kBinary = 0x2,
    kClose = 0x8,
    kPing = 0x9,
    kPong = 0xA,
};

// Appends one final, masked frame.
void AppendClientFrame(std::string& out, Opcode opcode, std::string_view payload, uint32_t maskKey);

struct ServerFrame {
    Opcode opcode = kBinary;
    bool fin = true;
    std::string_view payload;
};

enum class ParseStatus { frame, needMore, invalid };

// Cuts the first server frame off the front of data; consumed is its size.
ParseStatus ParseServerFrame(std::string_view data, ServerFrame& frame, size_t& consumed);

}  // namespace hubclient::ws
