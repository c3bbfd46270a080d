#pragma once
// The WebSocket wire format as a server speaks it after the upgrade: headers of
// the unmasked frames it sends, and a reader that cuts the masked frames a
// client sends into messages and control frames. No extension is ever
// negotiated, so the reserved bits must stay clear.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace realtime::websocket {

enum class Opcode : uint8_t {
    continuation = 0,
    text = 1,
    binary = 2,
    close = 8,
    ping = 9,
    pong = 10
};

inline constexpr size_t kMaxHeaderSize = 10;
// Largest payload of a control frame.
inline constexpr size_t kMaxControlPayload = 125;

inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseNoStatus = 1005;  // received without a code; never sent
inline constexpr uint16_t kCloseInvalidPayload = 1007;
inline constexpr uint16_t kCloseTooBig = 1009;

// Writes the header of a final, unmasked frame into out (kMaxHeaderSize bytes
// at least) and returns its length.
size_t EncodeHeader(Opcode opcode, uint64_t payloadSize, uint8_t* out);

// A whole close frame. kCloseNoStatus gives an empty body; the reason is cut
// to what a control frame can carry, at a character boundary.
std::string CloseFrame(uint16_t code, std::string_view reason);
// A whole ping or pong frame; the payload is cut to kMaxControlPayload.
std::string ControlFrame(Opcode opcode, std::string_view payload);

// Cuts a client's byte stream into events. Bytes go in through Prepare and
// Commit; Next hands out one event at a time until it says needMore.
class FrameReader {
  public:
    explicit FrameReader(size_t maxMessageSize) : maxMessageSize_(maxMessageSize) {}

    enum class Kind {
        needMore,
        message,  // a whole text or binary message in payload
        ping,     // payload: to be echoed in a pong
        pong,
        close,  // code (kCloseNoStatus when none) and the reason in payload
        error   // the stream is unusable; code is the close code to answer with
    };
    struct Event {
        Kind kind = Kind::needMore;
        Opcode opcode = Opcode::binary;  // of a message
        std::string payload;
        uint16_t code = 0;
    };

    // Room for up to size more bytes; Commit says how many arrived.
    char* Prepare(size_t size);
    void Commit(size_t size);

    Event Next();

    // No bytes of an unfinished frame or message are held.
    bool Idle() const { return pos_ == buffer_.size() && !inMessage_; }
    // Frees the buffers when idle, so a quiet connection holds none.
    void Release();

  private:
    Event fail(uint16_t code);

    size_t maxMessageSize_;
    std::string buffer_;  // bytes received and not yet cut, from pos_
    size_t pos_ = 0;
    size_t prepared_ = 0;  // room offered by the last Prepare
    std::string message_;  // fragments of the message in progress
    bool inMessage_ = false;
    Opcode messageOpcode_ = Opcode::binary;
    bool failed_ = false;
};

}  // namespace realtime::websocket
