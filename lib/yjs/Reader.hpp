#pragma once
// The primitive reads of the lib0 binary encoding over a byte span: each
// fails at the end of the input or on a value out of range, never reads past
// the span.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace yjs {

class Reader {
  public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes(bytes) {}

    size_t offset() const { return pos; }
    bool atEnd() const { return pos == bytes.size(); }

    std::expected<uint8_t, std::string> byte();
    // Unsigned LEB128 of at most 53 bits, as JavaScript numbers are exact.
    std::expected<uint64_t, std::string> varUint();
    // lib0's signed form: sign in bit 6 of the first byte, 53 bits at most.
    std::expected<void, std::string> varInt();
    // A length (varUint) and that many bytes.
    std::expected<std::string_view, std::string> varBytes();
    std::expected<void, std::string> skip(size_t count);

    // An error text naming the current offset.
    std::string failure(std::string_view what) const;

  private:
    std::span<const uint8_t> bytes;
    size_t pos = 0;
};

}  // namespace yjs
