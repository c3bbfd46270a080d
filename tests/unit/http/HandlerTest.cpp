/*
 * Exercises the kinds of request handler over loopback connections, from ones that get a complete
 * body to ones that stream or take over the connection. One router offers a path for each kind,
 * and every fixture test starts a server of its own on it. Some tests drive the socket by hand,
 * because what they check lies between requests: the interim answer to Expect and whether a
 * connection is kept. A last test, without a server, compares the header text written here with
 * Beast's own.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

#include "TestClient.hpp"
#include "lib/http/Handler.hpp"

namespace {

using namespace testing_http;

// Builds the router with one path for each behaviour the tests need.
std::shared_ptr<http::Router> kinds() {
    auto router = std::make_shared<http::Router>();
    // (a) Echo of a body of at most 10 bytes.
    router->handle("/echo", http::makeSimpleHandler(
                                10,
                                [](http::StringRequest& request,
                                   http::Exchange&) -> asio::awaitable<http::StringResponse> {
                                    co_return http::textResponse(request, bhttp::status::ok,
                                                                 "got:" + request.body());
                                }));
    // (b) Counts a streamed body, then streams back that many bytes in pieces.
    router->handle(
        "/stream", http::makeHandler([](http::Exchange& exchange) -> asio::awaitable<void> {
            // The size is independent of the upload's, so a large body takes many reads.
            std::vector<char> buffer(7000);
            std::size_t total = 0;
            for (;;) {
                auto n = co_await exchange.readBodySome(asio::buffer(buffer));
                // An empty result is a failed read and ends the handler, while a count of 0 is the
                // regular end of the body; confusing the two would answer a broken upload as if it
                // were complete.
                if (!n) co_return;
                if (*n == 0) break;
                total += *n;
            }
            http::ResponseHeader header;
            header.result(bhttp::status::ok);
            if (co_await exchange.beginBody(header)) co_return;  // no length: chunked
            std::string piece(1000, 'x');
            // The last piece is cut to what remains: 5242893 bytes make 5242 full pieces and one
            // of 893. A failed write ends the handler at once.
            for (std::size_t sent = 0; sent < total; sent += piece.size())
                if (co_await exchange.writeBody(
                        asio::buffer(piece.data(), std::min(piece.size(), total - sent))))
                    co_return;
            // Ends the chunked body; without it the client could not tell that the response is
            // complete.
            co_await exchange.endBody();
        }));
    // (c) Takes the connection and speaks raw HTTP on it.
    router->handle(
        "/takeover",
        http::makeTakeOverHandler(100, [](http::Connection connection) -> asio::awaitable<void> {
            http::AnyStream stream(std::move(connection.stream));
            // The handler writes the whole response itself, so the length must be right: 4 for
            // "own:" plus the body, which makes 9 for "small".
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                std::to_string(4 + connection.request.body().size()) +
                                "\r\nConnection: close\r\n\r\nown:" + connection.request.body();
            co_await asio::async_write(stream, asio::buffer(reply), asio::use_awaitable);
            stream.close();
        }));
    // Returns without sending a response, which the server has to turn into a 500.
    router->handle("/silent",
                   http::makeHandler([](http::Exchange&) -> asio::awaitable<void> { co_return; }));
    // The co_return is never reached, but it makes the lambda a coroutine, so the exception comes
    // out when the handler is awaited and not when it is called.
    router->handle("/throws", http::makeHandler([](http::Exchange&) -> asio::awaitable<void> {
                       throw std::runtime_error("handler fault");
                       co_return;
                   }));
    // Answers without touching the request body, which the keep-alive test relies on.
    router->handle("/ignores-body", http::makeTextHandler(bhttp::status::ok, "ok"));
    return router;
}

// The server is a plain member, so each test gets a fresh one and a fault in one test cannot
// affect the next.
class HandlerKinds : public ::testing::Test {
  protected:
    LoopbackServer server{kinds()};
};

// The limit is inclusive: 10 bytes pass and 11 give 413.
TEST_F(HandlerKinds, SimpleHandlerReadsUpToItsLimit) {
    auto fits = fetch(server.port(), Request{bhttp::verb::post, "/echo", {}, "0123456789"});
    EXPECT_EQ(fits.result_int(), 200);
    EXPECT_EQ(fits.body(), "got:0123456789");
    auto tooLarge = fetch(server.port(), Request{bhttp::verb::post, "/echo", {}, "0123456789A"});
    EXPECT_EQ(tooLarge.result_int(), 413);
    auto chunkedTooLarge = fetch(
        server.port(), Request{bhttp::verb::post, "/echo", {{"Transfer-Encoding", "chunked"}}, ""});
    EXPECT_EQ(chunkedTooLarge.result_int(), 200);  // an empty chunked body is fine
}

TEST_F(HandlerKinds, StreamingBothWays) {
    // The odd 13 bytes keep the body from being a multiple of the read buffer or of the written
    // pieces, so the short last piece is tested too.
    const std::string upload(5 * 1024 * 1024 + 13, 'u');
    auto response = fetch(server.port(), Request{bhttp::verb::post, "/stream", {}, upload});
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(header(response, "Transfer-Encoding"), "chunked");
    // The handler sends back filler and not the upload, so the sizes are all there is to compare.
    EXPECT_EQ(response.body().size(), upload.size());
}

TEST_F(HandlerKinds, TakeOverGetsTheBodyAndTheStream) {
    auto response = fetch(server.port(), Request{bhttp::verb::post, "/takeover", {}, "small"});
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), "own:small");
    // One byte over the limit of 100 given to the handler.
    std::string big(101, 'b');
    EXPECT_EQ(fetch(server.port(), Request{bhttp::verb::post, "/takeover", {}, big}).result_int(),
              413);
}

TEST_F(HandlerKinds, FaultsBecome500AndTheServerGoesOn) {
    EXPECT_EQ(get(server.port(), "/silent").result_int(), 500);
    EXPECT_EQ(get(server.port(), "/throws").result_int(), 500);
    EXPECT_EQ(get(server.port(), "/nothing-registered").result_int(), 404);
    // A normal request after the faults shows that they did not take the server down.
    EXPECT_EQ(fetch(server.port(), Request{bhttp::verb::post, "/echo", {}, "still"}).body(),
              "got:still");
}

// Sends the header alone and holds the body back until the server asks for it. Both a handler that
// gets the whole body and one that streams it must trigger the request.
TEST_F(HandlerKinds, ABodyAwaitingContinueIsAskedForOnceThenRead) {
    for (const std::string target : {"/echo", "/stream"}) {
        asio::io_context context;
        beast::tcp_stream stream(context);
        stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
        const std::string head = "POST " + target +
                                 " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                 "Content-Length: 5\r\n\r\n";
        asio::write(stream, asio::buffer(head));
        const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        std::string interim(kContinue.size(), '\0');
        // Reads exactly the 25 bytes of the interim answer and blocks until they arrive; the body
        // is not sent before that.
        asio::read(stream, asio::buffer(interim));
        EXPECT_EQ(interim, kContinue) << target;
        asio::write(stream, asio::buffer(std::string("hello")));
        beast::flat_buffer buffer;
        Response response;
        // A second interim answer would be parsed here as the response and fail the status check,
        // which is how "once" is tested.
        bhttp::read(stream, buffer, response);
        EXPECT_EQ(response.result_int(), 200) << target;
        // The streaming handler answers with one "x" for each of the 5 bytes.
        EXPECT_EQ(response.body(), target == "/echo" ? "got:hello" : "xxxxx") << target;
    }
}

TEST_F(HandlerKinds, KeepAliveOnlyWhenTheBodyWasConsumed) {
    asio::io_context context;
    beast::tcp_stream stream(context);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    // Kept across the round trips, because a read may take in bytes beyond the response it
    // returns, and a new buffer would lose them.
    beast::flat_buffer buffer;
    auto roundTrip = [&](const std::string& target, const std::string& body) {
        bhttp::request<bhttp::string_body> request(bhttp::verb::post, target, 11);
        request.set(bhttp::field::host, "x");
        request.body() = body;
        // Sets Content-Length from the body, so it must come after the body is assigned.
        request.prepare_payload();
        bhttp::write(stream, request);
        Response response;
        bhttp::read(stream, buffer, response);
        return response;
    };
    EXPECT_EQ(roundTrip("/echo", "one").body(), "got:one");
    EXPECT_EQ(roundTrip("/echo", "two").body(), "got:two");  // same connection
    // The handler leaves these 10 bytes unread. On a connection kept open they would be taken for
    // the start of the next request, so the server has to announce the close and carry it out.
    auto unread = roundTrip("/ignores-body", "never read");
    EXPECT_EQ(unread.body(), "ok");
    EXPECT_FALSE(unread.keep_alive());
    Response after;
    beast::error_code ec;
    bhttp::read(stream, buffer, after, ec);
    EXPECT_TRUE(ec) << "the server closes a connection whose request body it did not read";
}

}  // namespace

namespace {

// Holds the project's own header writer to Beast's output byte for byte, including the order of
// the fields.
TEST(ResponseHeaderText, MatchesBeastsSerializer) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        unsigned status;
        unsigned version;
        const char* reason;  // nullptr: the standard one
        Fields fields;
        Fields extra;  // given as extra fields; Beast's text has them set in turn
    };
    // The rows cover an empty value, a repeated field, HTTP/1.0, a custom reason and a status
    // without a standard one. In the row with x-a, the extra field removes both earlier spellings
    // and goes to the end, which leaves Content-Length, X-a and vary in that order.
    const Case cases[] = {
        {200, 11, nullptr, {{"Content-Type", "application/json"}, {"Content-Length", "12"}}, {}},
        {206, 11, nullptr, {{"Content-Range", "bytes 0-1/2"}, {"X-Custom", ""}}, {}},
        {304, 10, nullptr, {{"ETag", "\"a-b\""}}, {}},
        {404, 11, nullptr, {}, {}},
        {200, 11, "Fine Indeed", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, {}},
        {599, 11, nullptr, {{"Connection", "close"}}, {}},
        {101, 11, nullptr, {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, {}},
        {200,
         11,
         nullptr,
         {{"Content-Type", "application/json"}, {"Content-Length", "38"}},
         {{"Access-Control-Allow-Origin", "*"},
          {"Access-Control-Allow-Methods", "POST, GET"},
          {"Date", "Tue, 15 Dec 2026 11:41:47 GMT"}}},
        // Extra fields replace the response's of the same name, whatever the case.
        {200,
         11,
         nullptr,
         {{"x-a", "1"}, {"Content-Length", "0"}, {"X-A", "2"}, {"Vary", "Origin"}},
         {{"X-a", "3"}, {"vary", "*"}}},
        // A later extra field replaces an earlier one.
        {500, 11, nullptr, {{"Content-Length", "0"}}, {{"X-B", "1"}, {"X-C", "2"}, {"x-b", "3"}}},
        {204, 10, nullptr, {}, {{"Date", "Thu, 01 Jan 1970 00:00:00 GMT"}}},
    };
    for (const auto& c : cases) {
        http::bhttp::response<http::bhttp::empty_body> response(
            static_cast<http::bhttp::status>(c.status), c.version);
        if (c.reason) response.reason(c.reason);
        // insert keeps fields of the same name side by side, as the two cookies need; set would
        // leave just the last one.
        for (const auto& [name, value] : c.fields) response.insert(name, value);
        // The copy takes the extra fields through Beast, while the original stays without them and
        // gets them as an argument below.
        auto decorated = response;
        std::vector<http::ExtraField> extra;
        for (const auto& [name, value] : c.extra) {
            decorated.set(name, value);
            extra.push_back({name, value});
        }
        std::ostringstream beast;
        // The body type is empty, so the stream receives the header text and nothing else.
        beast << decorated;
        std::string ours;
        http::appendResponseHeader(ours, response.base(), extra);
        EXPECT_EQ(ours, beast.str()) << c.status;
    }
}

}  // namespace
