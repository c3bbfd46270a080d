#pragma once
// The desktop streaming service's one call: the record as JSON, POSTed with
// Content-Type application/json through the retrying client (up to 4
// retries, each attempt bounded by DesktopStream.RequestTimeout). Blocks the
// calling thread: call it from a dispatcher turn or a background task.
//
// A reply with status "200 OK" gives its body; any other status is logged and
// gives an empty body and no error; no reply (after the retries) or a body
// that could not be read is logged and returned as the error.
#include <chrono>
#include <expected>
#include <string>

#include "pkg/desktopStream/Records.hpp"

namespace desktopStream {

std::expected<std::string, std::string> SendRequest(const std::string& address, const Json& record);

}  // namespace desktopStream
