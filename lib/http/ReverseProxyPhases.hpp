#pragma once
// The phases of ReverseProxy::serve (ReverseProxy.cpp), one file each:
//
//   ReverseProxyRequest.cpp  the request header sent upstream (hop-by-hop rules)
//   ReverseProxyConnect.cpp  a new connection to the upstream, plain or TLS
//   ReverseProxySend.cpp     connecting, sending the request and its body, reading
//                            the answer's header; once more over a new connection
//                            when a kept one turns out closed
//   ReverseProxyUpgrade.cpp  a switch of protocols relayed as a two-way byte pipe
//   ReverseProxyBody.cpp     the answer's body relayed to the client
//   ReverseProxyKept.cpp     connections to the upstream kept between requests
//
// The connect and kept-connection pieces have headers of their own, which
// spare their files the HTTP headers.
//
// Every phase that fails answers the client itself (502, or nothing when the
// client is gone); the caller only stops.
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include "lib/http/AnyStream.hpp"
#include "lib/http/Exchange.hpp"
#include "lib/http/ReverseProxyConnect.hpp"
#include "lib/http/ReverseProxyKept.hpp"
#include "lib/http/Url.hpp"

namespace http {

// Bodies are relayed in pieces of this size, in both directions.
inline constexpr std::size_t kProxyRelayChunk = 64 * 1024;

using UpstreamRequest = bhttp::request<bhttp::buffer_body>;
using UpstreamParser = bhttp::response_parser<bhttp::buffer_body>;

// One request's way upstream: the connection it went over and the answer
// being read from it.
struct UpstreamCall {
    ProxyIdlePool* idle = nullptr;  // null: connections are not kept (TLS upstreams)
    std::optional<AnyStream> stream;
    std::optional<asio::ip::tcp> protocol;  // known for kept connections
    beast::flat_buffer buffer;              // read past what the parser has taken
    std::optional<UpstreamParser> parser;

    // Keeps the connection for later requests when the answer was read to its
    // end and the upstream keeps it open; closes it otherwise.
    void release();
};

// ---- header rules (ReverseProxyRequest.cpp)

// Copies every end-to-end field of `from` into `to`.
void copyEndToEnd(const bhttp::fields& from, bhttp::fields& to);

// The Upgrade protocol a request or response asks for, "" when none.
std::string upgradeType(const bhttp::fields& fields);

// The header of the request sent upstream for the exchange's request, to
// `target` (path and query); its body, if any, is streamed by sendUpstream.
UpstreamRequest buildUpstreamRequest(const Exchange& exchange, const std::string& target,
                                     const std::string& host, const std::string& upgrade);

// ---- phases

// Answers 502 for an upstream that failed, and logs why (ReverseProxy.cpp).
asio::awaitable<void> respondBadGateway(Exchange& exchange, const std::string& why);

// Sends the request to `target` and reads the answer's header into `call`
// (interim 1xx answers other than 101 skipped). False when that failed: the
// client has had its answer or is gone.
asio::awaitable<bool> sendUpstream(Exchange& exchange, const Url& target, UpstreamRequest& request,
                                   bool upgrading, UpstreamCall& call);

// Relays a 101 answer: the client gets `header` and then both connections
// become one two-way byte pipe. `upgrade` is the protocol the client asked for.
asio::awaitable<void> relayUpgrade(Exchange& exchange, UpstreamCall& call, ResponseHeader& header,
                                   const std::string& upgrade);

// Relays any other answer: `header`, then the body as it comes.
asio::awaitable<void> relayBody(Exchange& exchange, UpstreamCall& call, ResponseHeader& header);

}  // namespace http
