#pragma once
// The real-time endpoints on the HTTP router: "/wsroom" (WebSocket),
// "/connection/websocket2" (HTTP streaming) and "/emulation", the endpoint the
// browser library sends its later commands to on HTTP streaming.
#include "lib/http/Router.hpp"

namespace webserver {

// Creates and runs the hub node with the meeting handlers (once), makes it the
// target of meeting broadcasts, and mounts its endpoints. A node that cannot
// start stops the process.
void MountRealtime(http::Router& router);

}  // namespace webserver
