#pragma once
// Values of a request's query string ("a=1&b=two+words&c=%2F").
#include <optional>
#include <string>
#include <string_view>

namespace http {

// The first value of `name` in a raw query (without "?"): "+" reads as a
// space and %XX escapes are decoded. Nothing when the name is absent or its
// value is not a valid escape sequence.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name);

}  // namespace http
