/*
 * Tests the cutting of a byte stream into varints, length-prefixed frames and lines. Each reader
 * looks at the start of the data and returns a status; on a frame it also tells how many bytes to
 * drop before the next call. The difference between needMore and an error matters most, since only
 * the first can be cured by more data.
 */
#include <gtest/gtest.h>

#include "lib/realtime/Framing.hpp"

namespace realtime::framing {
namespace {

TEST(Varint, RoundTripsAtEveryLengthBoundary) {
    // Each byte carries 7 bits: 127 fits in one, while 128 needs two. 1 << 56 has 57 bits and
    // takes 9 bytes, and 1 << 63 has 64 bits and takes 10.
    const struct {
        uint64_t value;
        size_t size;
    } cases[] = {
        {0, 1},           {1, 1},           {127, 1},        {128, 2},
        {16383, 2},       {16384, 3},       {2097151, 3},    {2097152, 4},
        {UINT32_MAX, 5},  {1ull << 35, 6},  {1ull << 56, 9}, {(1ull << 63) - 1, 9},
        {1ull << 63, 10}, {UINT64_MAX, 10},
    };
    for (const auto& c : cases) {
        std::string out;
        AppendVarint(out, c.value);
        EXPECT_EQ(out.size(), c.size) << c.value;
        EXPECT_EQ(VarintSize(c.value), c.size) << c.value;
        const auto read = ReadVarint(out);
        EXPECT_EQ(read.status, Status::frame) << c.value;
        EXPECT_EQ(read.value, c.value);
        EXPECT_EQ(read.size, c.size);
        // Every proper prefix is incomplete, not an error.
        for (size_t n = 0; n < out.size(); ++n)
            EXPECT_EQ(ReadVarint(std::string_view(out).substr(0, n)).status, Status::needMore)
                << c.value << " " << n;
    }
}

TEST(Varint, RejectsEncodingsBeyondSixtyFourBits) {
    EXPECT_EQ(ReadVarint(std::string(10, '\xff') + '\x01').status, Status::malformed);  // 11 bytes
    // Nine bytes hold 63 bits, so the tenth may add only one more: 0 or 1, not 2.
    EXPECT_EQ(ReadVarint(std::string(9, '\xff') + '\x02').status, Status::malformed);  // bit 64 set
    EXPECT_EQ(ReadVarint(std::string(10, '\x80')).status, Status::malformed);          // never ends
}

TEST(Delimited, CutsFramesAndWaitsForPartialOnes) {
    std::string data;
    AppendVarint(data, 3);
    data += "abc";
    AppendVarint(data, 0);  // an empty frame (a ping or pong)
    AppendVarint(data, 200);
    data += std::string(150, 'x');  // only part of the third frame

    auto first = NextDelimited(data, 1000);
    ASSERT_EQ(first.status, Status::frame);
    EXPECT_EQ(first.payload, "abc");
    // The consumed count includes the prefix: 1 + 3 = 4 bytes for "abc".
    std::string_view rest = std::string_view(data).substr(first.consumed);
    auto second = NextDelimited(rest, 1000);
    ASSERT_EQ(second.status, Status::frame);
    EXPECT_EQ(second.payload, "");
    EXPECT_EQ(second.consumed, 1u);
    rest.remove_prefix(second.consumed);
    EXPECT_EQ(NextDelimited(rest, 1000).status, Status::needMore);
    // 200 is above 127 and so has a two-byte prefix, of which only one byte is given.
    EXPECT_EQ(NextDelimited(rest.substr(0, 1), 1000).status,
              Status::needMore);  // inside the prefix
}

TEST(Delimited, RefusesFramesOverTheLimitFromTheirPrefix) {
    std::string data;
    AppendVarint(data, 1001);
    EXPECT_EQ(NextDelimited(data, 1000).status, Status::tooLarge);  // before the payload arrives
    std::string exact;
    AppendVarint(exact, 1000);
    exact += std::string(1000, 'y');
    // The limit itself is allowed; only a longer payload is refused.
    EXPECT_EQ(NextDelimited(exact, 1000).status, Status::frame);
    EXPECT_EQ(NextDelimited(std::string(10, '\x80'), 1000).status, Status::malformed);
}

TEST(Lines, CutsLinesAndTheUnterminatedEndOfAMessage) {
    std::string_view data = "{\"a\":1}\n\n{\"b\":2}";
    auto first = NextLine(data, 100, false);
    ASSERT_EQ(first.status, Status::frame);
    EXPECT_EQ(first.payload, "{\"a\":1}");
    // The consumed count covers the line break, 7 + 1 = 8 bytes, though the payload leaves it out.
    data.remove_prefix(first.consumed);
    auto empty = NextLine(data, 100, false);
    ASSERT_EQ(empty.status, Status::frame);
    EXPECT_EQ(empty.payload, "");
    data.remove_prefix(empty.consumed);
    EXPECT_EQ(NextLine(data, 100, false).status, Status::needMore);  // a stream: the line may go on
    auto last = NextLine(data, 100, true);                           // a whole message ends here
    ASSERT_EQ(last.status, Status::frame);
    EXPECT_EQ(last.payload, "{\"b\":2}");
    // Already over the limit without a line break, so it is refused instead of waiting for more.
    EXPECT_EQ(NextLine(std::string(101, 'z'), 100, false).status, Status::tooLarge);
    EXPECT_EQ(NextLine(std::string(101, 'z') + "\n", 100, true).status, Status::tooLarge);
}

}  // namespace
}  // namespace realtime::framing
