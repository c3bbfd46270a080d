#pragma once
// HTTP dates (IMF-fixdate, with the two obsolete forms accepted when parsing).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace http {

using SysSeconds = std::chrono::sys_seconds;

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string formatHttpDate(SysSeconds time);
std::optional<SysSeconds> parseHttpDate(std::string_view text);

// The Date header value for now, recomputed at most once a second; the text
// is the calling thread's and lasts until its next call.
const std::string& currentHttpDate();

}  // namespace http
