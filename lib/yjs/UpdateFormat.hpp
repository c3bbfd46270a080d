#pragma once
// The binary form of a Yjs document update (encoding version 1), checked
// without building a document: the struct section (per client a block of
// GC, Skip and Item structs, each Item with one of the nine content kinds)
// followed by the delete set, and nothing after it. An update that passes
// here is one the yjs decoder reads without error; the meaning of what it
// says (which parent, which origin) is not checked, as yjs itself holds
// structs with missing dependencies back until they arrive.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace yjs {

// Nesting of `any` values (arrays and objects) deeper than this is refused,
// so that a small update cannot exhaust the stack of the reader.
inline constexpr int kMaxAnyDepth = 128;

// Nothing, or what is wrong and at which byte offset.
std::expected<void, std::string> checkUpdate(std::span<const uint8_t> update);

}  // namespace yjs
