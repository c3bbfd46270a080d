#pragma once
// The URL-safe base64 alphabet without padding: access tokens travel in query
// strings and form fields as they are.
#include <optional>
#include <string>
#include <string_view>

namespace wopi {

std::string encodeBase64Url(std::string_view bytes);

// Nothing for a character outside the alphabet, padding, or a length no
// encoding produces.
std::optional<std::string> decodeBase64Url(std::string_view text);

}  // namespace wopi
