#pragma once
#include <functional>
#include <memory>
#include <string_view>

#include "lib/http/Handler.hpp"
#include "lib/http/IoContexts.hpp"
#include "lib/http/Router.hpp"

namespace app {

// Route registrations of other modules (API, uploads, real-time hub, WOPI).
// Each runs after the routes of this file, so it may also replace one of them
// (the real-time endpoints answer 503 until their handlers are registered).
using RouteRegistration = std::function<void(http::Router&)>;
void addRoutes(RouteRegistration registration);

// Registers every route and serves on the I/O contexts until the listener
// stops. False at once (the reason logged) when it cannot listen.
bool setupHttpServer(http::IoContexts& contexts);

// The route table without listening (tests and diagnostics).
std::shared_ptr<http::Router> setupRouter();

// A reverse proxy to `target`; stops the process with the parse error when the
// address cannot be parsed.
http::HandlerPtr NewProxy(std::string_view target,
                          std::function<std::string(std::string_view)> rewritePath = {});

}  // namespace app
