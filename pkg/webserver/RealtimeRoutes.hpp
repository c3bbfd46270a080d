#pragma once
// The hub node of the process and its endpoints on the HTTP router: "/wsroom"
// (WebSocket), "/connection/websocket2" (HTTP streaming) and "/emulation", the
// endpoint the browser library sends its later commands to on HTTP streaming.
#include <memory>

#include "lib/http/Router.hpp"
#include "lib/realtime/Node.hpp"

namespace webserver {

// The hub node with the meeting handlers (SetupRealtimeNode), not running yet:
// no threads until StartRealtimeNode.
std::unique_ptr<realtime::Node> NewRealtimeNode();
// Starts the node's handler threads and periodic duties. A node that cannot
// start stops the process.
void StartRealtimeNode(realtime::Node& hub);

// Mounts the endpoints of the hub node (made with SetupRealtimeNode's
// handlers); the node must outlive the router and every connection it serves.
void MountRealtime(http::Router& router, realtime::Node& hub);

}  // namespace webserver
