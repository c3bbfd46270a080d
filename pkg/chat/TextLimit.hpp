#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace chat {

inline constexpr size_t kMaxChatCodePoints = 400;

// Number of code points; a byte that is not part of valid UTF-8 counts as one.
size_t CountCodePoints(std::string_view text);

// The chat text limit: nothing for an empty text; a text longer than `limit`
// code points is cut to its first `limit` (bytes that are not valid UTF-8
// becoming U+FFFD in the cut text); a shorter one is kept byte for byte.
// `cut` tells whether the text was cut.
std::optional<std::string> LimitText(std::string_view text, size_t limit = kMaxChatCodePoints,
                                     bool* cut = nullptr);

}  // namespace chat
