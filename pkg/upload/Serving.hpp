#pragma once
// How stored uploads are served under "/upload/". They come from anyone in a
// meeting and are served from the server's own origin, so nothing there may
// run as a page of that origin: every response carries
// "X-Content-Type-Options: nosniff" and "Content-Security-Policy: sandbox",
// and every file but pictures, PDF and plain audio and video is sent as an
// attachment (an HTML or SVG file is downloaded, never displayed).
#include <string_view>

#include "lib/http/Handler.hpp"

namespace upload {

// Whether a file of this request path may be displayed by the browser.
bool displaysInline(std::string_view path);

// Wraps the handler that serves the upload folder.
http::HandlerPtr WithSafeServing(http::HandlerPtr files);

}  // namespace upload
