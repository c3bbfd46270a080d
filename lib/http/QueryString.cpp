/*
 * Walks a raw query pair by pair, comparing decoded keys, and returns the decoded value of the
 * first match.
 */
#include "lib/http/QueryString.hpp"

#include <algorithm>

#include "lib/http/Url.hpp"

namespace http {

namespace {

std::optional<std::string> decodeComponent(std::string_view text) {
    std::string spaced(text);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    auto decoded = percentDecode(spaced);
    if (!decoded) return std::nullopt;
    return *decoded;
}

}  // namespace

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name) {
    while (!rawQuery.empty()) {
        // Clamping turns "not found" into the full length: for "a=1", end is 3 and the prefix
        // removed below is min(4, 3), which empties the view and ends the loop.
        const std::size_t end = std::min(rawQuery.find('&'), rawQuery.size());
        const std::string_view pair = rawQuery.substr(0, end);
        rawQuery.remove_prefix(std::min(end + 1, rawQuery.size()));
        const std::size_t equals = std::min(pair.find('='), pair.size());
        const auto key = decodeComponent(pair.substr(0, equals));
        if (!key || *key != name) continue;
        // A key without "=" gives an empty value.
        return decodeComponent(equals < pair.size() ? pair.substr(equals + 1) : std::string_view());
    }
    return std::nullopt;
}

}  // namespace http
