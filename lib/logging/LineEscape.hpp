#pragma once
// Every log line is one line: values come from requests (a sort key, a user
// name), and a line break inside one would let its sender write lines of its
// own into the log. Control characters are therefore written as escapes:
// "\n", "\r" and "\t" by name, every other one (and DEL) as "\xNN". Other
// bytes, UTF-8 included, pass unchanged.
#include <string>
#include <string_view>

namespace logging {

// True when the text holds a byte that EscapeControl changes.
bool HasControl(std::string_view text);

std::string EscapeControl(std::string_view text);

}  // namespace logging
