/*
 * Encodes outgoing WebSocket frames and parses incoming ones. To read, the caller takes space from
 * Prepare, fills it, reports the byte count to Commit, then calls Next until it returns an empty
 * event. Next consumes whole frames from the buffer, returns control frames as they come and joins
 * data fragments into one message. After a protocol error the reader yields nothing more.
 */
#include "lib/realtime/WebSocketFrames.hpp"

#include <algorithm>

#include "lib/text/Utf8.hpp"

namespace realtime::websocket {

namespace {

// Opcodes 8 to 15 have this bit; Next then accepts only 8, 9 and 10.
bool isControl(uint8_t opcode) {
    return (opcode & 0x8) != 0;
}

bool validCloseCode(uint16_t code) {
    if (code >= 3000 && code <= 4999) return true;
    // 1004 to 1006 are reserved and may not appear in a close frame.
    return code >= 1000 && code <= 1011 && code != 1004 && code != 1005 && code != 1006;
}

// Bytes 0x01 0x2C give 300; size must not exceed 8.
uint64_t readBigEndian(const uint8_t* p, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value = (value << 8) | p[i];
    return value;
}

// The key index starts at 0, so in must point at the first payload byte of a frame.
void unmask(const uint8_t* key, const char* in, size_t size, char* out) {
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(in[i] ^ key[i & 3]);
}

}  // namespace

// Writes an unfragmented, unmasked header and returns its length; out needs room for 10 bytes. A
// payload of 300 becomes 126, 0x01, 0x2C after the first byte.
size_t EncodeHeader(Opcode opcode, uint64_t payloadSize, uint8_t* out) {
    out[0] = static_cast<uint8_t>(0x80 | static_cast<uint8_t>(opcode));
    if (payloadSize < 126) {
        out[1] = static_cast<uint8_t>(payloadSize);
        return 2;
    }
    if (payloadSize <= 0xFFFF) {
        out[1] = 126;
        out[2] = static_cast<uint8_t>(payloadSize >> 8);
        out[3] = static_cast<uint8_t>(payloadSize);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(payloadSize >> (56 - 8 * i));
    return 10;
}

std::string ControlFrame(Opcode opcode, std::string_view payload) {
    // Control frames have a small payload limit, so anything longer is cut.
    payload = payload.substr(0, kMaxControlPayload);
    uint8_t header[kMaxHeaderSize];
    const size_t size = EncodeHeader(opcode, payload.size(), header);
    std::string frame(reinterpret_cast<const char*>(header), size);
    frame.append(payload);
    return frame;
}

std::string CloseFrame(uint16_t code, std::string_view reason) {
    // No status is sent as an empty body, which Next reads back as the same code.
    if (code == kCloseNoStatus) return ControlFrame(Opcode::close, {});
    std::string body;
    body.push_back(static_cast<char>(code >> 8));
    body.push_back(static_cast<char>(code & 0xFF));
    // Our own reasons, cut to a byte budget: only a split character must be avoided.
    body.append(text::cutBytes(reason, kMaxControlPayload - 2));
    return ControlFrame(Opcode::close, body);
}

char* FrameReader::Prepare(size_t size) {
    // Consumed bytes are dropped only once they make up half the buffer, so a move never copies
    // more than was already read.
    if (pos_ > 0 && (pos_ == buffer_.size() || pos_ >= buffer_.size() / 2)) {
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    const size_t used = buffer_.size();
    buffer_.resize(used + size);
    prepared_ = size;
    return buffer_.data() + used;
}

void FrameReader::Commit(size_t size) {
    // Cuts the unfilled tail, which Next would otherwise parse as data: 100 old bytes, 1024
    // prepared and 300 received leave 400.
    buffer_.resize(buffer_.size() - prepared_ + std::min(size, prepared_));
    prepared_ = 0;
}

void FrameReader::Release() {
    if (!Idle()) return;
    // Assigning new strings gives the memory back; clear() would keep the capacity.
    buffer_ = std::string();
    message_ = std::string();
    pos_ = 0;
}

FrameReader::Event FrameReader::fail(uint16_t code) {
    failed_ = true;
    Event event;
    event.kind = Kind::error;
    event.code = code;
    return event;
}

FrameReader::Event FrameReader::Next() {
    if (failed_) return {};
    for (;;) {
        const size_t available = buffer_.size() - pos_;
        // On too little data pos_ stays put, so the next call parses this header again from its
        // start.
        if (available < 2) return {};
        const auto* p = reinterpret_cast<const uint8_t*>(buffer_.data() + pos_);
        const bool fin = (p[0] & 0x80) != 0;
        const uint8_t opcode = p[0] & 0x0F;
        if ((p[0] & 0x70) != 0) return fail(kCloseProtocolError);
        // Every frame from a client is masked.
        if ((p[1] & 0x80) == 0) return fail(kCloseProtocolError);
        size_t header = 2;
        uint64_t length = p[1] & 0x7F;
        if (length == 126) {
            if (available < 4) return {};
            length = readBigEndian(p + 2, 2);
            // Lengths must use the shortest form: 100 sent in two bytes is an error.
            if (length < 126) return fail(kCloseProtocolError);
            header = 4;
        } else if (length == 127) {
            if (available < 10) return {};
            length = readBigEndian(p + 2, 8);
            // Keeping length below 2^63 also stops the size sums further down from wrapping.
            if (length <= 0xFFFF || (length >> 63) != 0) return fail(kCloseProtocolError);
            header = 10;
        }
        if (isControl(opcode)) {
            // Control frames may arrive between the fragments of a message, so this path leaves
            // message_ and inMessage_ alone.
            if (!fin || length > kMaxControlPayload) return fail(kCloseProtocolError);
            if (opcode != 8 && opcode != 9 && opcode != 10) return fail(kCloseProtocolError);
        } else {
            if (opcode > 2) return fail(kCloseProtocolError);
            // A continuation continues something; anything else starts anew.
            if ((opcode == 0) != inMessage_) return fail(kCloseProtocolError);
            // Refused from the header alone: nothing of an oversized message
            // is buffered.
            if (message_.size() + length > maxMessageSize_) return fail(kCloseTooBig);
        }
        const uint8_t* key = p + header;
        header += 4;
        if (available < header + length) return {};
        const char* payload = buffer_.data() + pos_ + header;
        const auto size = static_cast<size_t>(length);

        if (isControl(opcode)) {
            Event event;
            event.payload.resize(size);
            unmask(key, payload, size, event.payload.data());
            pos_ += header + size;
            if (opcode == 9) {
                event.kind = Kind::ping;
                return event;
            }
            if (opcode == 10) {
                event.kind = Kind::pong;
                return event;
            }
            event.kind = Kind::close;
            if (size == 0) {
                event.code = kCloseNoStatus;
                return event;
            }
            // A close body is either empty or starts with a two-byte code.
            if (size == 1) return fail(kCloseProtocolError);
            event.code = static_cast<uint16_t>(
                readBigEndian(reinterpret_cast<const uint8_t*>(event.payload.data()), 2));
            if (!validCloseCode(event.code)) return fail(kCloseProtocolError);
            event.payload.erase(0, 2);
            // Strict here and for text messages: anything else fails the connection.
            if (!text::isValid(event.payload)) return fail(kCloseInvalidPayload);
            return event;
        }

        // Only the first fragment names the type; continuations carry 0 and keep it.
        if (opcode != 0) messageOpcode_ = static_cast<Opcode>(opcode);
        const size_t start = message_.size();
        message_.resize(start + size);
        unmask(key, payload, size, message_.data() + start);
        pos_ += header + size;
        // "Hel" without fin, then a continuation "lo" with it, yields one message "Hello".
        if (!fin) {
            inMessage_ = true;
            continue;
        }
        inMessage_ = false;
        Event event;
        event.kind = Kind::message;
        event.opcode = messageOpcode_;
        event.payload = std::move(message_);
        // A moved-from string has unspecified content, and the next message must start at size 0.
        message_.clear();
        // Checked on the joined message, since a character may be split between fragments.
        if (event.opcode == Opcode::text && !text::isValid(event.payload))
            return fail(kCloseInvalidPayload);
        return event;
    }
}

}  // namespace realtime::websocket
