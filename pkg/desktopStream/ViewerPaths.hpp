#pragma once
// What of the desktop streaming service the front door passes on under
// "/wstream/" and "/srsapi/": only what a participant's viewer fetches. The
// viewer page ("/wstream/?room=...") and its files are read with GET (a
// WebSocket upgrade is a GET too); the stream is played with the offer of
// WebRTC playback, a POST to "/srsapi/rtc/v1/play/" or "/srsapi/rtc/v1/whep/".
// Room management ("/wstream/create", "/wstream/deleteroom") and the streaming
// server's own API stay between this server and the service: Send.cpp calls
// the service directly, never through the front door.
#include <string_view>

#include <boost/beast/http/verb.hpp>

#include "lib/http/Handler.hpp"

namespace desktopStream {

// Whether a request with this method and decoded, cleaned path (as routing
// sees it, trailing "/" kept) may reach the service.
bool viewerMayFetch(boost::beast::http::verb method, std::string_view path);

// Wraps the proxy to the service: a request that may pass goes on with the
// cleaned path it was judged by; anything else is answered 404.
http::HandlerPtr OnlyViewerPaths(http::HandlerPtr proxy);

}  // namespace desktopStream
