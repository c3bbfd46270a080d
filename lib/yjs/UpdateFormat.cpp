// The reading order follows yjs's own decoder (readClientsStructRefs,
// readItemContent, readDeleteSet with the version 1 decoders) and lib0's
// readAny; every read that yjs would fail on fails here too.
#include "lib/yjs/UpdateFormat.hpp"

#include <nlohmann/json.hpp>

#include "lib/yjs/Reader.hpp"

namespace yjs {

namespace {

using Checked = std::expected<void, std::string>;

// The low five bits of a struct's info byte: 0 a GC struct, 10 a Skip,
// 1 to 9 an Item and the kind of its content.
constexpr uint8_t kContentBits = 0x1f;
constexpr uint8_t kGc = 0;
constexpr uint8_t kSkip = 10;
// The upper three bits of the info byte tell which optional fields stand before the content.
constexpr uint8_t kHasOrigin = 0x80;
constexpr uint8_t kHasRightOrigin = 0x40;
constexpr uint8_t kHasParentSub = 0x20;

// These are the numbers found in the input, compared with the masked info byte, so they cannot be
// renumbered.
enum Content : uint8_t {
    deleted = 1,
    json = 2,
    binary = 3,
    string = 4,
    embed = 5,
    format = 6,
    type = 7,
    any = 8,
    doc = 9,
};

// Type refs of ContentType; an XmlElement and an XmlHook carry a name.
constexpr uint64_t kXmlElement = 3;
constexpr uint64_t kXmlHook = 5;
constexpr uint64_t kLastTypeRef = 6;

// Names the offset reached so far; a caller that wants to report where a value began saves
// in.offset() before reading it.
Checked fail(const Reader& in, std::string_view what) {
    return std::unexpected(in.failure(what));
}

// Drops the value and keeps the error: most reads here serve only to test the bytes and move past
// them.
template <typename T>
Checked discard(const std::expected<T, std::string>& read) {
    if (!read) return std::unexpected(read.error());
    return {};
}

// A length-prefixed text that yjs hands to JSON.parse.
Checked jsonText(Reader& in, bool undefinedAllowed) {
    // Saved before the length is read, so the error points at the start of the field and not past
    // its end.
    const size_t at = in.offset();
    auto text = in.varBytes();
    if (!text) return std::unexpected(text.error());
    // The bare word undefined is not JSON and accept would refuse it. Entries of json content may
    // hold it; embed and format values may not.
    if (undefinedAllowed && *text == "undefined") return {};
    // accept tests the syntax without building a value, and answers with a bool where parse would
    // throw.
    if (!nlohmann::json::accept(*text))
        return std::unexpected("JSON content that does not parse at byte " + std::to_string(at));
    return {};
}

// Reads one tagged value and, by calling itself, whatever that value holds. depth is the number of
// arrays and objects around it: a value inside 128 of them is read, one inside 129 is refused
// before its tag is looked at.
Checked anyValue(Reader& in, int depth) {
    if (depth > kMaxAnyDepth) return fail(in, "values nested too deeply");
    auto tag = in.byte();
    if (!tag) return std::unexpected(tag.error());
    switch (*tag) {
        case 127:  // undefined
        case 126:  // null
        case 121:  // false
        case 120:  // true
            return {};
        case 125:
            return in.varInt();
        case 124:
            return in.skip(4);  // float32
        case 123:               // float64
        case 122:               // bigint64
            return in.skip(8);
        case 119:  // string
        case 116:  // bytes
            return discard(in.varBytes());
        case 118: {  // object: key and value pairs
            auto count = in.varUint();
            if (!count) return std::unexpected(count.error());
            // The count comes from the input, but nothing is reserved for it and each round takes
            // at least the key's length byte. A huge count therefore ends in an error when the
            // bytes run out.
            for (uint64_t i = 0; i < *count; ++i) {
                if (auto key = in.varBytes(); !key) return std::unexpected(key.error());
                if (auto value = anyValue(in, depth + 1); !value) return value;
            }
            return {};
        }
        case 117: {  // array
            auto count = in.varUint();
            if (!count) return std::unexpected(count.error());
            // As with objects, each element takes at least its tag byte, so the input's size
            // bounds the loop.
            for (uint64_t i = 0; i < *count; ++i)
                if (auto value = anyValue(in, depth + 1); !value) return value;
            return {};
        }
        default:
            // The tag is one byte and already read, so offset() - 1 is its position.
            return std::unexpected("unknown value type " + std::to_string(*tag) + " at byte " +
                                   std::to_string(in.offset() - 1));
    }
}

Checked itemContent(Reader& in, uint8_t kind) {
    switch (kind) {
        case deleted:
            return discard(in.varUint());
        case json: {
            auto count = in.varUint();
            if (!count) return std::unexpected(count.error());
            // Each entry is a JSON text with its own length prefix, not an element of one large
            // JSON array.
            for (uint64_t i = 0; i < *count; ++i)
                if (auto value = jsonText(in, true); !value) return value;
            return {};
        }
        case binary:
        case string:
            return discard(in.varBytes());
        case embed:
            return jsonText(in, false);
        case format:
            // The key is plain length-prefixed text; only the value after it must be JSON.
            if (auto key = in.varBytes(); !key) return std::unexpected(key.error());
            return jsonText(in, false);
        case type: {
            // A type ref can take several bytes, so its start is saved here and not worked out
            // backwards as for a one-byte tag.
            const size_t at = in.offset();
            auto ref = in.varUint();
            if (!ref) return std::unexpected(ref.error());
            if (*ref > kLastTypeRef)
                return std::unexpected("unknown type ref " + std::to_string(*ref) + " at byte " +
                                       std::to_string(at));
            // The name must be consumed here, or its bytes would be read as the next struct.
            if (*ref == kXmlElement || *ref == kXmlHook) return discard(in.varBytes());
            return {};
        }
        case any: {
            auto count = in.varUint();
            if (!count) return std::unexpected(count.error());
            // Each value starts again at depth 0, so neighbours do not add to one another's
            // nesting.
            for (uint64_t i = 0; i < *count; ++i)
                if (auto value = anyValue(in, 0); !value) return value;
            return {};
        }
        case doc:
            if (auto guid = in.varBytes(); !guid) return std::unexpected(guid.error());
            return anyValue(in, 0);
        // structs passes on only kinds 1 to 9, so this answers a call with some other kind.
        default:
            return fail(in, "unknown content kind");
    }
}

// An id is two numbers, a client and then a clock, and neither is compared with anything.
Checked id(Reader& in) {
    if (auto client = in.varUint(); !client) return std::unexpected(client.error());
    return discard(in.varUint());
}

// The fields carry no tags, so the info bits alone decide what is read, and a field missed or out
// of order would shift all that follows. Info 0x84 means one origin id and then string content;
// 0x24 means a parent, a parent sub and then string content.
Checked item(Reader& in, uint8_t info) {
    if (info & kHasOrigin)
        if (auto origin = id(in); !origin) return origin;
    if (info & kHasRightOrigin)
        if (auto origin = id(in); !origin) return origin;
    // Without either origin the item names its parent: a root type by name,
    // or the id of the item that holds the type.
    if ((info & (kHasOrigin | kHasRightOrigin)) == 0) {
        auto parentInfo = in.varUint();
        if (!parentInfo) return std::unexpected(parentInfo.error());
        // Only 1 selects a name; with any other number an id is read.
        auto parent = *parentInfo == 1 ? discard(in.varBytes()) : id(in);
        if (!parent) return parent;
        // Tested only inside this branch: an item with an origin may have the bit set, but no sub
        // is read for it.
        if (info & kHasParentSub)
            if (auto sub = in.varBytes(); !sub) return std::unexpected(sub.error());
    }
    return itemContent(in, info & kContentBits);
}

// Each client block opens with its struct count, the client and a starting clock, followed by that
// many structs back to back. Nothing marks a block's end, so each struct must be read to its exact
// length for the next to be found.
Checked structs(Reader& in) {
    auto clients = in.varUint();
    if (!clients) return std::unexpected(clients.error());
    for (uint64_t c = 0; c < *clients; ++c) {
        auto count = in.varUint();
        if (!count) return std::unexpected(count.error());
        if (auto client = in.varUint(); !client) return std::unexpected(client.error());
        if (auto clock = in.varUint(); !clock) return std::unexpected(clock.error());
        for (uint64_t s = 0; s < *count; ++s) {
            auto info = in.byte();
            if (!info) return std::unexpected(info.error());
            // The flag bits are masked off before the kind is chosen, so 0x80 is a GC struct just
            // as 0x00 is.
            const uint8_t kind = *info & kContentBits;
            Checked read;
            // Both kinds hold a single number and none of an item's optional fields.
            if (kind == kGc || kind == kSkip)
                read = discard(in.varUint());
            else if (kind > kSkip)
                read = std::unexpected("unknown content kind " + std::to_string(kind) +
                                       " at byte " + std::to_string(in.offset() - 1));
            else
                read = item(in, *info);
            if (!read) return read;
        }
    }
    return {};
}

// For each client come the client, a range count and then pairs of clock and length. Ranges are
// neither ordered nor compared with the structs read before.
Checked deleteSet(Reader& in) {
    auto clients = in.varUint();
    if (!clients) return std::unexpected(clients.error());
    for (uint64_t c = 0; c < *clients; ++c) {
        if (auto client = in.varUint(); !client) return std::unexpected(client.error());
        auto ranges = in.varUint();
        if (!ranges) return std::unexpected(ranges.error());
        for (uint64_t r = 0; r < *ranges; ++r) {
            if (auto clock = in.varUint(); !clock) return std::unexpected(clock.error());
            if (auto length = in.varUint(); !length) return std::unexpected(length.error());
        }
    }
    return {};
}

}  // namespace

// The smallest update that passes is 00 00: no client blocks, then no delete set entries. An empty
// span fails on the first count, at byte 0.
std::expected<void, std::string> checkUpdate(std::span<const uint8_t> update) {
    Reader in(update);
    // The delete set has no marker and starts where the structs stop, so both calls share one
    // Reader and must run in this order.
    if (auto read = structs(in); !read) return read;
    if (auto read = deleteSet(in); !read) return read;
    if (!in.atEnd()) return fail(in, "bytes after the delete set");
    return {};
}

}  // namespace yjs
