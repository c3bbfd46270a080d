#pragma once
// The service's HTTP side: POST /start and POST /stop, each body {"Token": ...}
// whose token carries the order. A token or secret that does not check out is
// answered 401, a malformed order 400, each with {"Status":"error","Message"};
// neither starts or stops anything. A start over the limit is answered 200
// with Status "busy", which the meeting server takes as "not started".
#include <ctime>
#include <functional>

#include <boost/asio/thread_pool.hpp>

#include "lib/http/Router.hpp"
#include "recorder/Recordings.hpp"
#include "recorder/Settings.hpp"

namespace recorder {

struct RouteContext {
    const Settings& settings;
    Recordings& recordings;
    // Starts block while programs come up: they run here, not on I/O threads.
    boost::asio::thread_pool& workers;
    std::function<int64_t()> now = [] { return static_cast<int64_t>(std::time(nullptr)); };
};

void mountRoutes(http::Router& router, const RouteContext& context);

}  // namespace recorder
