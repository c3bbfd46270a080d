/*
 * Finds a name in a raw query by cutting off one pair at a time and decoding its key, so a value
 * is decoded only once its key matches.
 */
#include "lib/http/Query.hpp"

#include "lib/http/Url.hpp"

namespace http {

std::optional<std::string> decodeQueryComponent(std::string_view text) {
    std::string spaced(text);
    for (char& c : spaced)
        if (c == '+') c = ' ';
    // Plus signs are already spaces here, so an escaped plus, %2B, still decodes to "+".
    auto decoded = percentDecode(spaced);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name) {
    while (!rawQuery.empty()) {
        const std::size_t amp = rawQuery.find('&');
        std::string_view pair = rawQuery.substr(0, amp);
        rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        const auto key = decodeQueryComponent(pair.substr(0, eq));
        // A badly escaped key is passed over, while a bad escape in the matching value ends the
        // search with nothing.
        if (!key || *key != name) continue;
        if (eq == std::string_view::npos) return std::string();
        return decodeQueryComponent(pair.substr(eq + 1));
    }
    return std::nullopt;
}

}  // namespace http
