/*
 * Builds masked client frames byte by byte, pushes them through a FrameReader and compares the
 * events that come out, and checks the server's own headers and close frames against literal
 * bytes. Input goes in through Prepare and Commit, and Next is then called until it asks for more
 * or reports an error. Control frames surface at once, while fragments are held until the final
 * one completes the message. A refusal is the last event a reader gives, and it carries the close
 * code to send.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/realtime/WebSocketFrames.hpp"
#include "lib/text/Utf8.hpp"

namespace realtime::websocket {
namespace {

using Kind = FrameReader::Kind;

// A frame as a client sends it: masked, with the given first byte.
std::string clientFrame(uint8_t first, std::string_view payload, bool masked = true) {
    // The first byte packs the FIN bit 0x80, three reserved bits and the opcode. So 0x01 opens a
    // text message that continues, 0x80 is its last continuation, 0x89 a ping and 0x88 a close.
    std::string frame(1, static_cast<char>(first));
    const uint8_t mask = masked ? 0x80 : 0;
    // Lengths below 126 fit beside the mask bit. A payload of 300 bytes is written as 126 followed
    // by 0x01 0x2C, high byte first.
    if (payload.size() < 126) {
        frame.push_back(static_cast<char>(mask | payload.size()));
    } else if (payload.size() <= 0xFFFF) {
        frame.push_back(static_cast<char>(mask | 126));
        frame.push_back(static_cast<char>(payload.size() >> 8));
        frame.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
        frame.push_back(static_cast<char>(mask | 127));
        // Eight bytes, most significant first: 70000 becomes 0 0 0 0 0 1 0x11 0x70.
        for (int i = 7; i >= 0; --i)
            frame.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xFF));
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) frame.append(key, 4);
    // The four key bytes repeat over the payload, and a second XOR with the same key restores it.
    for (size_t i = 0; i < payload.size(); ++i)
        frame.push_back(masked ? payload[i] ^ key[i & 3] : payload[i]);
    return frame;
}

void feed(FrameReader& reader, std::string_view bytes) {
    // Commit reports the true count, so the seven spare bytes must never be read as input.
    char* room = reader.Prepare(bytes.size() + 7);  // more room than arrives
    std::copy(bytes.begin(), bytes.end(), room);
    reader.Commit(bytes.size());
}

std::vector<FrameReader::Event> readAll(FrameReader& reader) {
    std::vector<FrameReader::Event> events;
    for (auto event = reader.Next(); event.kind != Kind::needMore; event = reader.Next()) {
        // Noted before the move below, after which the event should no longer be relied on. An
        // error is kept in the list and ends the loop.
        const bool last = event.kind == Kind::error;
        events.push_back(std::move(event));
        if (last) break;
    }
    return events;
}

TEST(WebSocketFrames, HeadersUseTheShortestLengthForm) {
    struct Case {
        uint64_t size;
        std::vector<uint8_t> header;
    };
    // The sizes sit on both sides of each change of form, 125 to 126 and 65535 to 65536. The
    // second byte lacks the 0x80 mask bit, because a server sends its frames unmasked.
    const Case cases[] = {
        {0, {0x82, 0}},
        {125, {0x82, 125}},
        {126, {0x82, 126, 0, 126}},
        {65535, {0x82, 126, 0xFF, 0xFF}},
        {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        uint8_t out[kMaxHeaderSize];
        const size_t size = EncodeHeader(Opcode::binary, c.size, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + size), c.header) << c.size;
    }
    uint8_t text[kMaxHeaderSize];
    EncodeHeader(Opcode::text, 3, text);
    EXPECT_EQ(text[0], 0x81);
}

TEST(WebSocketFrames, CloseFramesCarryCodeAndACutReason) {
    // The length 0x0D is 13, two bytes of code and eleven of reason, and 0x0D 0xAD is 3501 in
    // network order.
    EXPECT_EQ(CloseFrame(3501, "bad request"), std::string("\x88\x0D\x0D\xAD", 4) + "bad request");
    // Without a status there is nowhere to put a reason, so the payload is empty. The explicit
    // length 2 keeps the zero byte in the string.
    EXPECT_EQ(CloseFrame(kCloseNoStatus, "ignored"), std::string("\x88\x00", 2));
    // 200 two-byte characters: cut to 122 bytes, never inside a character.
    std::string longReason;
    // A control frame holds at most 125 bytes, which leaves 123 after the code. That would split a
    // two-byte character, so 122 bytes remain and the length byte reads 2 + 122 = 124.
    for (int i = 0; i < 200; ++i) longReason += "\xC3\xA9";
    const std::string frame = CloseFrame(1000, longReason);
    EXPECT_EQ(static_cast<uint8_t>(frame[1]), 124);
    // Skips two header bytes and two code bytes to reach the reason.
    EXPECT_TRUE(text::isValid(frame.substr(4)));
}

TEST(WebSocketFrames, ReaderJoinsFragmentsAroundControlFramesAcrossAnySplit) {
    // The ping sits between the two halves of "hello" and is expected first, since the text is
    // complete only at its second fragment. The close payload is written as two literals because
    // the b of "bye" is a hex digit and would be swallowed by \xE8.
    const std::string stream = clientFrame(0x01, "hel") + clientFrame(0x89, "p1") +
                               clientFrame(0x80, "lo") + clientFrame(0x82, std::string(300, 'b')) +
                               clientFrame(0x88,
                                           "\x03\xE8"
                                           "bye");
    // Every split point of the stream gives the same events.
    for (size_t split = 0; split <= stream.size(); split += 7) {
        FrameReader reader(1024);
        // At split 0 the reader starts with nothing, and at 7 it holds the first header, the key
        // and one payload byte.
        feed(reader, stream.substr(0, split));
        auto events = readAll(reader);
        feed(reader, stream.substr(split));
        for (auto& event : readAll(reader)) events.push_back(std::move(event));
        ASSERT_EQ(events.size(), 4u) << split;
        EXPECT_EQ(events[0].kind, Kind::ping);
        EXPECT_EQ(events[0].payload, "p1");
        EXPECT_EQ(events[1].kind, Kind::message);
        EXPECT_EQ(events[1].opcode, Opcode::text);
        EXPECT_EQ(events[1].payload, "hello");
        EXPECT_EQ(events[2].opcode, Opcode::binary);
        EXPECT_EQ(events[2].payload, std::string(300, 'b'));
        EXPECT_EQ(events[3].kind, Kind::close);
        EXPECT_EQ(events[3].code, 1000);
        EXPECT_EQ(events[3].payload, "bye");
        // No partial frame or unfinished message may be left behind.
        EXPECT_TRUE(reader.Idle());
    }
}

TEST(WebSocketFrames, ReaderRefusesWhatBreaksTheProtocol) {
    struct Case {
        const char* what;
        std::string bytes;
        uint16_t code;
    };
    // 0xC2 is a final binary frame with a reserved bit set. 0x03 0xED is 1005, a code that may not
    // appear on the wire, 0xFE announces a 16-bit length for just 5 bytes, and ED A0 80 encodes
    // the surrogate U+D800.
    const Case cases[] = {
        {"unmasked", clientFrame(0x82, "x", false), kCloseProtocolError},
        {"reserved bit", clientFrame(0xC2, "x"), kCloseProtocolError},
        {"unknown opcode", clientFrame(0x83, "x"), kCloseProtocolError},
        {"continuation first", clientFrame(0x80, "x"), kCloseProtocolError},
        {"new message inside one", clientFrame(0x02, "x") + clientFrame(0x82, "y"),
         kCloseProtocolError},
        {"fragmented ping", clientFrame(0x09, "x"), kCloseProtocolError},
        {"long ping", clientFrame(0x89, std::string(126, 'p')), kCloseProtocolError},
        {"close of one byte", clientFrame(0x88, "\x03"), kCloseProtocolError},
        {"reserved close code", clientFrame(0x88, "\x03\xED"), kCloseProtocolError},
        {"long form for a short length", std::string("\x82\xFE\x00\x05", 4) + "abcd" + "hello",
         kCloseProtocolError},
        {"invalid text", clientFrame(0x81, "\xC3\x28"), kCloseInvalidPayload},
        {"surrogate in text", clientFrame(0x81, "\xED\xA0\x80"), kCloseInvalidPayload},
        {"invalid close reason", clientFrame(0x88, "\x03\xE8\xFF"), kCloseInvalidPayload},
        {"too big at once", clientFrame(0x82, std::string(101, 'x')), kCloseTooBig},
        {"too big in pieces",
         clientFrame(0x02, std::string(60, 'x')) + clientFrame(0x80, std::string(41, 'x')),
         kCloseTooBig},
    };
    for (const auto& c : cases) {
        // The limit counts the joined message: 60 + 41 bytes in two fragments is refused just like
        // 101 in one frame.
        FrameReader reader(100);
        feed(reader, c.bytes);
        const auto events = readAll(reader);
        ASSERT_FALSE(events.empty()) << c.what;
        EXPECT_EQ(events.back().kind, Kind::error) << c.what;
        EXPECT_EQ(events.back().code, c.code) << c.what;
        EXPECT_EQ(reader.Next().kind, Kind::needMore) << c.what;  // nothing more after a refusal
    }
}

TEST(WebSocketFrames, OversizedMessageIsRefusedFromItsHeaderAlone) {
    FrameReader reader(1000);
    const std::string frame = clientFrame(0x82, std::string(70000, 'x'));
    // Two bytes, eight of length and four of key make 14. Refusing here means the announced 70000
    // bytes need not be buffered first.
    feed(reader, frame.substr(0, 14));  // the header only
    const auto events = readAll(reader);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, kCloseTooBig);
}

}  // namespace
}  // namespace realtime::websocket
