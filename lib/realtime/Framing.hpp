#pragma once
// Splitting byte streams into protocol frames. The Protobuf framing prefixes
// every message with its length as a base-128 varint; the JSON framing ends
// every message with a newline.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace realtime::framing {

inline constexpr size_t kMaxVarintSize = 10;

void AppendVarint(std::string& out, uint64_t value);
size_t VarintSize(uint64_t value);

enum class Status {
    frame,     // a whole frame was cut out
    needMore,  // the data ends inside a frame (or its prefix)
    tooLarge,  // the frame announces more than the allowed size
    malformed  // the length prefix is not a valid varint
};

struct VarintResult {
    Status status = Status::needMore;
    uint64_t value = 0;
    size_t size = 0;  // bytes of the prefix
};

// Reads one varint from the front of data. A varint longer than 10 bytes, or
// one whose tenth byte carries more than the top bit of a 64-bit value, is
// malformed.
VarintResult ReadVarint(std::string_view data);

struct FrameResult {
    Status status = Status::needMore;
    std::string_view payload;  // the frame without prefix or newline
    size_t consumed = 0;       // bytes to drop from the front of data
};

// Cuts the first length-prefixed frame out of data.
FrameResult NextDelimited(std::string_view data, size_t maxFrameSize);

// Cuts the first newline-terminated line out of data. When endOfData is true
// the final line may lack its newline (a WebSocket message or request body ends
// there). Empty lines are frames with an empty payload.
FrameResult NextLine(std::string_view data, size_t maxFrameSize, bool endOfData);

}  // namespace realtime::framing
