#include "pkg/webserver/RealtimeRoutes.hpp"

#include <cstdlib>
#include <memory>

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "lib/http/Handler.hpp"
#include "lib/realtime/Emulation.hpp"
#include "lib/realtime/Node.hpp"
#include "lib/realtime/Transports.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/webserver/RealtimeConnection.hpp"

namespace webserver {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// One more byte than the largest accepted body, so that the transport itself
// answers a larger one with 413.
constexpr std::size_t kStreamBodyLimit = 10000 + 1;
// Commands sent through emulation may be as large as a WebSocket message.
constexpr std::size_t kEmulationBodyLimit = 1310720 + 1;

// Free functions rather than capturing lambdas: the coroutine frame keeps its
// own copies of the arguments until the connection has been handed to the hub.
template <class Stream>
asio::awaitable<void> serveWebSocket(realtime::Node& hub, Stream stream,
                                     http::StringRequest request) {
    co_await realtime::ServeWebSocket(hub, std::move(stream), std::move(request));
}

template <class Stream>
asio::awaitable<void> refuseNonUpgrade(Stream stream, http::StringRequest request) {
    http::StringResponse response =
        http::textResponse(request, bhttp::status::bad_request, "Bad Request\n");
    response.keep_alive(false);
    boost::system::error_code ec;
    co_await bhttp::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
}

template <class Stream>
asio::awaitable<void> serveHttpStream(realtime::Node& hub, Stream stream,
                                      http::StringRequest request) {
    // The connection is not handed back to the HTTP server afterwards; the
    // browser opens a new one for its next request.
    co_await realtime::ServeHttpStream(hub, stream, request);
}

}  // namespace

std::unique_ptr<realtime::Node> NewRealtimeNode() {
    realtime::NodeOptions options;
    SetupRealtimeNode(options);
    return std::make_unique<realtime::Node>(std::move(options));
}

void StartRealtimeNode(realtime::Node& hub) {
    if (auto started = hub.Run(); !started) {
        LOG("realtime node failed to start:", started.error().message);
        logger::Flush();
        std::_Exit(1);
    }
}

void MountRealtime(http::Router& router, realtime::Node& hub) {
    router.handle(
        "/wsroom", http::makeTakeOverHandler(0, [&hub](http::Connection connection) {
            const bool upgrade = boost::beast::websocket::is_upgrade(connection.request);
            return std::visit(
                [&](auto& stream) -> asio::awaitable<void> {
                    if (!upgrade)
                        return refuseNonUpgrade(std::move(stream), std::move(connection.request));
                    return serveWebSocket(hub, std::move(stream), std::move(connection.request));
                },
                connection.stream);
        }));

    router.handle("/connection/websocket2",
                  http::makeTakeOverHandler(kStreamBodyLimit, [&hub](http::Connection connection) {
                      return std::visit(
                          [&](auto& stream) -> asio::awaitable<void> {
                              return serveHttpStream(hub, std::move(stream),
                                                     std::move(connection.request));
                          },
                          connection.stream);
                  }));

    router.handle(
        "/emulation",
        http::makeSimpleHandler(kEmulationBodyLimit,
                                [&hub](http::StringRequest& request,
                                       http::Exchange&) -> asio::awaitable<http::StringResponse> {
                                    co_return co_await realtime::ServeEmulation(hub, request);
                                }));
}

}  // namespace webserver
