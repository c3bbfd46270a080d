#pragma once
// The WebSocket and HTTP-streaming transports, compiled once for each of the
// two streams the HTTP front door hands over: plain TCP and TLS. Callers
// include this rather than the transport templates (WebSocketTransport.hpp,
// HttpStreamTransport.hpp), whose instantiation takes about a minute of
// compiler time for each file that makes it.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "lib/realtime/Node.hpp"
#include "lib/realtime/TransportOptions.hpp"

namespace realtime {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using TransportRequest = boost::beast::http::request<boost::beast::http::string_body>;

// See ServeWebSocket in WebSocketTransport.hpp.
boost::asio::awaitable<void> ServeWebSocket(Node& node, PlainStream stream,
                                            TransportRequest request,
                                            WebSocketOptions options = {});
boost::asio::awaitable<void> ServeWebSocket(Node& node, TlsStream stream, TransportRequest request,
                                            WebSocketOptions options = {});

// See ServeHttpStream in HttpStreamTransport.hpp.
boost::asio::awaitable<bool> ServeHttpStream(Node& node, PlainStream& stream,
                                             const TransportRequest& request,
                                             HttpStreamOptions options = {});
boost::asio::awaitable<bool> ServeHttpStream(Node& node, TlsStream& stream,
                                             const TransportRequest& request,
                                             HttpStreamOptions options = {});

}  // namespace realtime
