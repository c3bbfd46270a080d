/*
 * Puts the same three access-control headers on replies, either directly on one response header or
 * through an exchange. WithCORS wraps a handler with the second way.
 */
#include "pkg/webserver/Cors.hpp"

namespace webserver {

void SetupCORS(http::ResponseHeader& response, const http::RequestHeader& /*request*/) {
    response.set("Access-Control-Allow-Origin", kAllowOrigin);
    response.set("Access-Control-Allow-Methods", kAllowMethods);
    response.set("Access-Control-Allow-Headers", kAllowHeaders);
}

void SetupCORS(http::Exchange& exchange) {
    exchange.decorateFixed("Access-Control-Allow-Origin", kAllowOrigin);
    exchange.decorateFixed("Access-Control-Allow-Methods", kAllowMethods);
    exchange.decorateFixed("Access-Control-Allow-Headers", kAllowHeaders);
}

http::HandlerPtr WithCORS(http::HandlerPtr inner) {
    return http::makeHandler(
        [inner = std::move(inner)](http::Exchange& exchange) -> boost::asio::awaitable<void> {
            // Has to run before the inner handler, which may write its response at any point once
            // started.
            SetupCORS(exchange);
            co_await inner->serve(exchange);
        });
}

}  // namespace webserver
