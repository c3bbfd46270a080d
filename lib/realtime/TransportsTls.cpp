// The transports instantiated for the TLS stream.
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "lib/realtime/HttpStreamTransport.hpp"
#include "lib/realtime/Transports.hpp"
#include "lib/realtime/WebSocketTransport.hpp"

namespace realtime {

namespace bhttp = boost::beast::http;

// Takes the TLS stream by value and moves it on, so the session owns the connection from here.
boost::asio::awaitable<void> ServeWebSocket(Node& node, TlsStream stream, TransportRequest request,
                                            WebSocketOptions options) {
    // Naming the template arguments rules out this non-template overload, which would otherwise
    // win and call itself.
    return ServeWebSocket<TlsStream, bhttp::string_body, std::allocator<char>>(
        node, std::move(stream), std::move(request), std::move(options));
}

// The stream stays with the caller, which must not destroy it while the returned awaitable is
// pending.
boost::asio::awaitable<bool> ServeHttpStream(Node& node, TlsStream& stream,
                                             const TransportRequest& request,
                                             HttpStreamOptions options) {
    // Explicit arguments again select the template, not this function.
    return ServeHttpStream<TlsStream, std::allocator<char>>(node, stream, request,
                                                            std::move(options));
}

}  // namespace realtime
