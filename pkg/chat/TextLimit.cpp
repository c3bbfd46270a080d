#include "pkg/chat/TextLimit.hpp"

#include "lib/text/Utf8.hpp"

namespace chat {

// Strict: the cut text replaces what is not UTF-8, so count and cut must agree on what is.
size_t CountCodePoints(std::string_view text) {
    return text::countStrict(text);
}

std::optional<std::string> LimitText(std::string_view text, size_t limit, bool* cut) {
    if (cut) *cut = false;
    if (text.empty()) return std::nullopt;
    if (CountCodePoints(text) <= limit) return std::string(text);
    if (cut) *cut = true;
    return text::replaceInvalid(text::cutStrict(text, limit));
}

}  // namespace chat
