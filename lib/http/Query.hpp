#pragma once
// Values of a request's query string, decoded the way HTML forms encode them
// ("+" is a space, %XX escapes).
#include <optional>
#include <string>
#include <string_view>

namespace http {

// The first value of `name` in `rawQuery` (without "?"). Nothing when the
// name is absent or its value is not validly escaped; an empty text when it is
// present without a value.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name);

// Decodes one query component: "+" becomes a space, %XX its byte.
std::optional<std::string> decodeQueryComponent(std::string_view text);

}  // namespace http
