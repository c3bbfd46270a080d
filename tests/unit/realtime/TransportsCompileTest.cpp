// The transports are compiled for the plain and the TLS stream the HTTP front
// door hands over, and the emulation endpoint for its requests.
#include <gtest/gtest.h>

#include <boost/beast/ssl.hpp>

#include "lib/realtime/Emulation.hpp"
#include "lib/realtime/HttpStreamTransport.hpp"
#include "lib/realtime/Transports.hpp"
#include "lib/realtime/WebSocketTransport.hpp"

namespace realtime {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Request = http::request<http::string_body>;

// Converting the name of a function template to a pointer of a fixed type makes the compiler pick
// that specialization and instantiate its body. Compiling and linking is therefore the real check,
// and none of the functions is called. A change of parameter or return type in a transport breaks
// the build here.
template <class Stream>
void servedFor() {
    // The WebSocket transport takes its stream by value, so the connection is handed over to it,
    // while the HTTP stream below borrows the caller's stream by reference. The target type
    // supplies the Stream argument.
    boost::asio::awaitable<void> (*ws)(Node&, Stream, TransportRequest, WebSocketOptions) =
        &ServeWebSocket;
    boost::asio::awaitable<bool> (*stream)(Node&, Stream&, const TransportRequest&,
                                           HttpStreamOptions) = &ServeHttpStream;
    // With auto there is no target type to deduce from, so the allocator has to be spelled out.
    auto emulation = &HandleEmulation<std::allocator<char>>;
    EXPECT_NE(ws, nullptr);
    EXPECT_NE(stream, nullptr);
    EXPECT_NE(emulation, nullptr);
}

TEST(Transports, InstantiateForPlainAndTlsStreams) {
    servedFor<PlainStream>();
    servedFor<TlsStream>();
}

TEST(Transports, ReadsAndWritesOfAConnectionRunOnOneStrand) {
    namespace asio = boost::asio;
    using IoStrand = asio::strand<asio::io_context::executor_type>;
    // The context is never run, because the test just compares executors.
    asio::io_context io;
    // A plain executor gets a strand of its own; a connection the HTTP server
    // already runs on a strand keeps it.
    const asio::any_io_executor plain = io.get_executor();
    // The result is still an any_io_executor, so the wrapping shows only in the type of the target
    // it holds.
    const auto wrapped = detail::SerialExecutor(plain);
    EXPECT_NE(wrapped.target_type(), plain.target_type());
    EXPECT_NE(wrapped, plain);
    const asio::any_io_executor strand = asio::make_strand(io);
    EXPECT_EQ(strand.target_type(), typeid(IoStrand));
    // Two strands compare equal when they share the same underlying strand. Equality therefore
    // shows that the existing one is kept, where a fresh strand around it would no longer be
    // serialized with the work already posted.
    EXPECT_EQ(detail::SerialExecutor(strand), strand);
    // A strand of another executor type is not taken for one of the context.
    const asio::any_io_executor other = asio::make_strand(plain);
    // The input already holds this same type, so the type check alone cannot tell keeping from
    // wrapping. The inequality below it settles that a new strand was made.
    EXPECT_EQ(detail::SerialExecutor(other).target_type(),
              typeid(asio::strand<asio::any_io_executor>));
    EXPECT_NE(detail::SerialExecutor(other), other);
}

TEST(Negotiation, PicksTheFramingTheClientAsksFor) {
    using detail::NegotiateHttpStream;
    using detail::NegotiateWebSocket;
    EXPECT_EQ(NegotiateWebSocket("/wsroom", "centrifuge-protobuf").protocol,
              ProtocolType::protobuf);
    EXPECT_EQ(NegotiateWebSocket("/wsroom", "centrifuge-protobuf").subprotocol,
              "centrifuge-protobuf");
    // The offer is a comma-separated list, and the unknown name x in front must not stop the
    // search.
    EXPECT_EQ(NegotiateWebSocket("/wsroom", "x, centrifuge-protobuf").protocol,
              ProtocolType::protobuf);
    EXPECT_EQ(NegotiateWebSocket("/wsroom?cf_protocol=protobuf", "").protocol,
              ProtocolType::protobuf);
    // The query alone selects protobuf, yet no subprotocol is reported: a WebSocket client rejects
    // a handshake reply naming one it did not offer.
    EXPECT_EQ(NegotiateWebSocket("/wsroom?a=1&cf_protocol=protobuf", "").subprotocol, "");
    EXPECT_EQ(NegotiateWebSocket("/wsroom", "").protocol, ProtocolType::json);
    EXPECT_EQ(NegotiateWebSocket("/wsroom", "centrifuge-json").subprotocol, "centrifuge-json");
    EXPECT_EQ(NegotiateHttpStream("/connection/websocket2", "application/octet-stream"),
              ProtocolType::protobuf);
    EXPECT_EQ(NegotiateHttpStream("/connection/websocket2", "application/json"),
              ProtocolType::json);
    // With no media type to go by, the query parameter decides.
    EXPECT_EQ(NegotiateHttpStream("/connection/websocket2?cf_protocol=protobuf", ""),
              ProtocolType::protobuf);
}

TEST(Cors, EchoesOriginAndRequestedHeaders) {
    // The second row holds the literal text "null", which must not be echoed as a header list. The
    // third stands for a request without the header.
    const struct {
        const char* requested;
        const char* allowed;  // nullptr: header absent
    } cases[] = {{"content-type, x-a", "content-type, x-a"}, {"null", nullptr}, {"", nullptr}};
    for (const auto& c : cases) {
        Request request{http::verb::options, "/connection/websocket2", 11};
        request.set("Origin", "https://meet.example");
        // An empty string skips the header altogether, so the last row tests absence and not an
        // empty value.
        if (*c.requested) request.set("Access-Control-Request-Headers", c.requested);
        http::response<http::string_body> response;
        ApplyCors(request, response);
        // The origin is repeated instead of "*", since browsers refuse the wildcard when
        // credentials are allowed.
        EXPECT_EQ(response["Access-Control-Allow-Origin"], "https://meet.example");
        EXPECT_EQ(response["Access-Control-Allow-Credentials"], "true");
        // Reading a missing field with [] gives an empty string, so absence has to be checked
        // through find.
        if (c.allowed)
            EXPECT_EQ(response["Access-Control-Allow-Headers"], c.allowed);
        else
            EXPECT_EQ(response.find("Access-Control-Allow-Headers"), response.end()) << c.requested;
    }
}

TEST(Emulation, AnswersByNodeSessionAndBody) {
    NodeOptions options;
    options.handlerThreads = 1;
    Node node(std::move(options));
    ASSERT_TRUE(node.Run());
    // Builds a fresh request for each call and keeps just the status of the reply. The node is
    // captured by reference and must stay running while this is used.
    auto post = [&](std::string body, std::string contentType = "application/json") {
        Request request{http::verb::post, "/emulation", 11};
        request.set(http::field::content_type, contentType);
        request.body() = std::move(body);
        return HandleEmulation(node, request).result();
    };
    // A node id other than this node's gives 404, whereas the right node with an unknown session,
    // just below, still answers 204.
    EXPECT_EQ(post(R"({"node":"other","session":"s","data":"{}"})"), http::status::not_found);
    EXPECT_EQ(post(R"({"node":")" + node.ID() + R"(","session":"gone","data":"{}"})"),
              http::status::no_content);
    EXPECT_EQ(post("{broken"), http::status::bad_request);
    // Blanks are not a JSON document either, so 413 instead of 400 shows that the size is judged
    // before the content.
    EXPECT_EQ(post(std::string(1310721, ' ')), http::status::payload_too_large);
    // The content type selects the binary decoder. Both bytes have the high bit set, so as a
    // protobuf varint they never end.
    EXPECT_EQ(post("\xff\xff", "application/octet-stream"), http::status::bad_request);
    Request get{http::verb::get, "/emulation", 11};
    EXPECT_EQ(HandleEmulation(node, get).result(), http::status::method_not_allowed);
    node.Shutdown();
}

}  // namespace
}  // namespace realtime
