/*
 * Moves a single offset forward over a borrowed byte span. Reads that need several bytes at once
 * first compare the count with what is left, so pos never passes the size and bytes.size() - pos
 * cannot wrap. A failed read does not rewind, so the offset may stand in the middle of a value
 * afterwards.
 */
#include "lib/yjs/Reader.hpp"

namespace yjs {

namespace {
constexpr uint64_t kMaxSafeInteger = (uint64_t{1} << 53) - 1;
}  // namespace

std::string Reader::failure(std::string_view what) const {
    return std::string(what) + " at byte " + std::to_string(pos);
}

std::expected<uint8_t, std::string> Reader::byte() {
    if (pos >= bytes.size()) return std::unexpected(failure("unexpected end"));
    return bytes[pos++];
}

// lib0 writes the shortest form; a value spread over more than eight bytes
// or above 2^53 - 1 is refused.
std::expected<uint64_t, std::string> Reader::varUint() {
    uint64_t value = 0;
    // Seven bits a round, lowest group first: AC 02 gives 44 + (2 << 7) = 300. Eight rounds fill
    // 56 bits, so the range still needs its own test.
    for (int shift = 0; shift < 56; shift += 7) {
        auto next = byte();
        if (!next) return std::unexpected(next.error());
        value |= uint64_t{*next & 0x7fu} << shift;
        if (*next < 0x80) {
            if (value > kMaxSafeInteger) break;
            return value;
        }
    }
    return std::unexpected(failure("integer out of range"));
}

std::expected<void, std::string> Reader::varInt() {
    auto first = byte();
    if (!first) return std::unexpected(first.error());
    // Sign and continuation flag leave six value bits here, hence the shift of 6 for the next
    // byte. The value is built only to test its range.
    uint64_t value = *first & 0x3fu;
    if (*first < 0x80) return {};
    for (int shift = 6; shift < 62; shift += 7) {
        auto next = byte();
        if (!next) return std::unexpected(next.error());
        value |= uint64_t{*next & 0x7fu} << shift;
        if (*next < 0x80) {
            if (value > kMaxSafeInteger) break;
            return {};
        }
    }
    return std::unexpected(failure("integer out of range"));
}

std::expected<std::string_view, std::string> Reader::varBytes() {
    auto length = varUint();
    if (!length) return std::unexpected(length.error());
    if (*length > bytes.size() - pos) return std::unexpected(failure("unexpected end"));
    // Points into the caller's bytes without a copy, so it is valid only as long as they are.
    std::string_view view(reinterpret_cast<const char*>(bytes.data()) + pos, *length);
    pos += *length;
    return view;
}

std::expected<void, std::string> Reader::skip(size_t count) {
    // Written as a subtraction because pos + count could wrap for a huge count.
    if (count > bytes.size() - pos) return std::unexpected(failure("unexpected end"));
    pos += count;
    return {};
}

}  // namespace yjs
