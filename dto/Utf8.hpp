#pragma once
#include <string_view>

namespace dto {

// True when text is well-formed UTF-8: no stray continuation bytes, no overlong
// forms, no surrogates, nothing above U+10FFFF. Protobuf string fields must hold
// such text, so both codecs check it at their edges.
bool IsValidUtf8(std::string_view text);

}  // namespace dto
