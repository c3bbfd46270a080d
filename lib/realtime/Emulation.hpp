#pragma once
// The emulation endpoint: commands of an HTTP-streaming session after its
// connect arrive here as POST {node, session, data}; the replies go out on the
// session's stream. The client library posts to "/emulation" by default.
//
//   auto response = realtime::HandleEmulation(node, request);
//
// Answers: 204 when taken (also when the session is gone: its stream has
// ended already), 404 when the request names another node (the client then
// reconnects), 400 for a malformed body, 413 for one over the limit.
#include <string_view>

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

// Decodes the body and hands the commands to the session.
EmulationStatus DispatchEmulation(Node& node, ProtocolType protocol, std::string_view body);

namespace detail {
ProtocolType NegotiateHttpStream(std::string_view target, std::string_view contentType);
}

template <class Allocator>
boost::beast::http::response<boost::beast::http::string_body> HandleEmulation(
    Node& node,
    const boost::beast::http::request<boost::beast::http::string_body, boost::beast::http::basic_fields<Allocator>>&
        request,
    const EmulationOptions& options = {}) {
    namespace http = boost::beast::http;
    http::response<http::string_body> response{http::status::no_content, request.version()};
    response.keep_alive(request.keep_alive());
    if (options.cors) ApplyCors(request, response);
    if (request.method() == http::verb::options) {
        response.result(http::status::ok);
    } else if (request.method() != http::verb::post) {
        response.result(http::status::method_not_allowed);
    } else if (request.body().size() > options.maxRequestBodySize) {
        response.result(http::status::payload_too_large);
    } else {
        const auto protocol = detail::NegotiateHttpStream(request.target(), request[http::field::content_type]);
        switch (DispatchEmulation(node, protocol, request.body())) {
            case EmulationStatus::accepted: break;
            case EmulationStatus::unknownNode: response.result(http::status::not_found); break;
            case EmulationStatus::badRequest: response.result(http::status::bad_request); break;
        }
    }
    response.prepare_payload();
    return response;
}

}  // namespace realtime
