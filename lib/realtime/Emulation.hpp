#pragma once
// The emulation endpoint: commands of an HTTP-streaming session after its
// connect arrive here as POST {node, session, data}; the replies go out on the
// session's stream. The client library posts to "/emulation" by default.
//
//   auto response = co_await realtime::ServeEmulation(node, request);
//
// Answers: 204 when taken (also when the session is gone: its stream has
// ended already), 404 when the request names another node (the client then
// reconnects), 400 for a malformed body, 413 for one over the limit.
//
// Backpressure: a request for a session that has more unhandled commands than
// the node allows waits until the session has caught up before its commands
// are handed over and it is answered; the client's next request on that
// connection is not read meanwhile. (The client library sends each command
// batch as a request of its own, several at once: their order on arrival is
// decided by the network, with or without a wait.)
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "lib/realtime/Cors.hpp"
#include "lib/realtime/Node.hpp"

namespace realtime {

struct EmulationOptions {
    // As large as the largest WebSocket message, so that a browser on HTTP
    // streaming can send what one on WebSocket can.
    size_t maxRequestBodySize = 1310720;
    bool cors = true;
};

enum class EmulationStatus { accepted, unknownNode, badRequest };

// A decoded emulation body: the session it names (null when it is gone or the
// body was refused) and the commands for it.
struct EmulationRequest {
    EmulationStatus status = EmulationStatus::badRequest;
    std::shared_ptr<Client> session;
    std::string data;
};
EmulationRequest ReadEmulation(Node& node, ProtocolType protocol, std::string_view body);

// Decodes the body and hands the commands to the session at once.
EmulationStatus DispatchEmulation(Node& node, ProtocolType protocol, std::string_view body);

namespace detail {
ProtocolType NegotiateHttpStream(std::string_view target, std::string_view contentType);

template <class Allocator>
using EmulationHttpRequest =
    boost::beast::http::request<boost::beast::http::string_body,
                                boost::beast::http::basic_fields<Allocator>>;

// The answer to a request that is not a POST, or is too large; none for one
// to dispatch.
template <class Allocator>
std::optional<boost::beast::http::status> EmulationRefusal(
    const EmulationHttpRequest<Allocator>& request, const EmulationOptions& options) {
    namespace http = boost::beast::http;
    if (request.method() == http::verb::options) return http::status::ok;
    if (request.method() != http::verb::post) return http::status::method_not_allowed;
    if (request.body().size() > options.maxRequestBodySize) return http::status::payload_too_large;
    return std::nullopt;
}

inline boost::beast::http::status EmulationResult(EmulationStatus status) {
    namespace http = boost::beast::http;
    switch (status) {
        case EmulationStatus::accepted:
            return http::status::no_content;
        case EmulationStatus::unknownNode:
            return http::status::not_found;
        case EmulationStatus::badRequest:
            break;
    }
    return http::status::bad_request;
}

template <class Allocator>
boost::beast::http::response<boost::beast::http::string_body> EmulationResponse(
    const EmulationHttpRequest<Allocator>& request, const EmulationOptions& options,
    boost::beast::http::status status) {
    namespace http = boost::beast::http;
    http::response<http::string_body> response{status, request.version()};
    response.keep_alive(request.keep_alive());
    if (options.cors) ApplyCors(request, response);
    response.prepare_payload();
    return response;
}
}  // namespace detail

// Answers at once, without backpressure.
template <class Allocator>
boost::beast::http::response<boost::beast::http::string_body> HandleEmulation(
    Node& node, const detail::EmulationHttpRequest<Allocator>& request,
    const EmulationOptions& options = {}) {
    namespace http = boost::beast::http;
    if (auto refusal = detail::EmulationRefusal(request, options))
        return detail::EmulationResponse(request, options, *refusal);
    const auto protocol =
        detail::NegotiateHttpStream(request.target(), request[http::field::content_type]);
    return detail::EmulationResponse(
        request, options,
        detail::EmulationResult(DispatchEmulation(node, protocol, request.body())));
}

// Answers once the session has room for the commands (see above). Runs on
// the caller's executor; the wait is a short poll, taken only by a session
// that is over its bound, which no client sending at a human pace reaches.
template <class Allocator>
boost::asio::awaitable<boost::beast::http::response<boost::beast::http::string_body>>
ServeEmulation(Node& node, const detail::EmulationHttpRequest<Allocator>& request,
               const EmulationOptions& options = {}) {
    namespace http = boost::beast::http;
    if (auto refusal = detail::EmulationRefusal(request, options))
        co_return detail::EmulationResponse(request, options, *refusal);
    const auto protocol =
        detail::NegotiateHttpStream(request.target(), request[http::field::content_type]);
    EmulationRequest target = ReadEmulation(node, protocol, request.body());
    if (target.session) {
        if (target.session->Backlogged()) {
            boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
            while (target.session->Backlogged()) {
                pause.expires_after(std::chrono::milliseconds(5));
                boost::system::error_code ec;
                co_await pause.async_wait(
                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            }
        }
        target.session->HandleMessage(std::move(target.data));
    }
    co_return detail::EmulationResponse(request, options, detail::EmulationResult(target.status));
}

}  // namespace realtime
