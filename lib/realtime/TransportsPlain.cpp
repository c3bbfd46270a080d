// The transports instantiated for the plain TCP stream.
#include "lib/realtime/HttpStreamTransport.hpp"
#include "lib/realtime/Transports.hpp"
#include "lib/realtime/WebSocketTransport.hpp"

namespace realtime {

namespace bhttp = boost::beast::http;

// An ordinary function, not a coroutine: it returns the template's awaitable.
boost::asio::awaitable<void> ServeWebSocket(Node& node, PlainStream stream,
                                            TransportRequest request, WebSocketOptions options) {
    // The explicit template arguments matter: without them the call would pick this overload again
    // and recurse without end.
    return ServeWebSocket<PlainStream, bhttp::string_body, std::allocator<char>>(
        node, std::move(stream), std::move(request), std::move(options));
}

// Stream and request are passed on by reference, so the caller keeps them alive until the
// awaitable finishes.
boost::asio::awaitable<bool> ServeHttpStream(Node& node, PlainStream& stream,
                                             const TransportRequest& request,
                                             HttpStreamOptions options) {
    return ServeHttpStream<PlainStream, std::allocator<char>>(node, stream, request,
                                                              std::move(options));
}

}  // namespace realtime
