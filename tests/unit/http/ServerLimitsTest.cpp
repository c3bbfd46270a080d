// What a client can make the server do with the request header and framing:
// never end it, never hold a connection open without sending a request.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "TestClient.hpp"
#include "lib/http/Handler.hpp"

namespace {

using namespace testing_http;
using namespace std::chrono_literals;

// A blocking client on a plain socket whose reads give up after a while, so
// that a server which never closes fails the test instead of hanging it.
class RawClient {
  public:
    // A failed connection doesn't throw; it is kept for connected() to report.
    explicit RawClient(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // Ten seconds for each single read, not for the whole exchange. That is far above the 200
        // ms limits used below, so a close seen in time comes from the server and not from this
        // timeout.
        timeval wait{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }

    void send(const std::string& data) {
        for (std::size_t sent = 0; sent < data.size();) {
            // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise
            // SIGPIPE and end the whole test program. A send may also take just part of the data,
            // hence the loop.
            ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;  // the server may close before reading it all
            sent += static_cast<std::size_t>(n);
        }
    }
    // Reads until `until` is in what came, or the server closes. `closed`
    // tells which; a read that times out is neither.
    std::string receive(std::string_view until = {}, bool* closed = nullptr) {
        std::string got;
        char chunk[4096];
        for (;;) {
            // Searches all that has come so far, so a text split over two reads is still found.
            // With no text given, reading goes on until a close or a timeout.
            if (!until.empty() && got.find(until) != std::string::npos) break;
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            // A reset counts as a close: TCP may send one in place of an orderly end when the
            // server closes with unread input pending.
            if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                if (closed) *closed = true;
                return got;
            }
            // A timeout ends up here, with `closed` set to false and the bytes received so far
            // returned.
            if (n < 0) break;
            got.append(chunk, static_cast<std::size_t>(n));
        }
        if (closed) *closed = false;
        return got;
    }

  private:
    int fd_;
    bool connected_ = false;
};

// Used with "HTTP/1.1 " to count status lines, and so the number of answers on one connection.
std::size_t countOf(const std::string& text, std::string_view what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// Three ways of using a request body: "/echo" gets it whole, up to 1 MiB, "/stream" pulls it in
// pieces, and "/takeover" is handed the connection itself. The limits have to hold for all three.
std::shared_ptr<http::Router> routes() {
    auto router = std::make_shared<http::Router>();
    router->handle("/echo", http::makeSimpleHandler(
                                1 << 20,
                                [](http::StringRequest& request,
                                   http::Exchange&) -> asio::awaitable<http::StringResponse> {
                                    co_return http::textResponse(request, bhttp::status::ok,
                                                                 "got:" + request.body());
                                }));
    router->handle(
        "/stream", http::makeHandler([](http::Exchange& exchange) -> asio::awaitable<void> {
            std::vector<char> buffer(1000);
            std::size_t total = 0;
            for (;;) {
                auto n = co_await exchange.readBodySome(asio::buffer(buffer));
                // Leaves without answering on a read error. The 400 or 431 the tests expect for a
                // bad streamed body therefore comes from the server, not from this handler.
                if (!n) co_return;
                // Zero bytes marks the end of the body, as opposed to an error.
                if (*n == 0) break;
                total += *n;
            }
            co_await exchange.respondText(bhttp::status::ok, "read:" + std::to_string(total));
        }));
    // Takes the connection over, then answers "pong" to each "ping" for as long
    // as the client wants.
    router->handle(
        "/takeover",
        http::makeTakeOverHandler(100, [](http::Connection connection) -> asio::awaitable<void> {
            // The stream is moved into the coroutine, so the connection lives as long as this loop
            // runs.
            http::AnyStream stream(std::move(connection.stream));
            co_await asio::async_write(stream, asio::buffer(std::string_view("ready\n")),
                                       asio::use_awaitable);
            char ping[4];
            for (;;) {
                beast::error_code ec;
                // Waits for all four bytes, so a "ping" split on the way still counts as one. An
                // error, such as the client closing, ends the loop without throwing.
                co_await asio::async_read(stream, asio::buffer(ping),
                                          asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
                co_await asio::async_write(stream, asio::buffer(std::string_view("pong")),
                                           asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
            }
            stream.close();
        }));
    return router;
}

// Asks for the connection to be closed, since the caller reads until the close and an accepted
// request would otherwise leave it open. The size is that of the filler value alone; the whole
// header is slightly larger.
std::string headerOf(std::size_t valueBytes) {
    return "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Filler: " +
           std::string(valueBytes, 'a') + "\r\n\r\n";
}

// The caller supplies the complete chunk framing, including the final zero chunk, so that broken
// framing can be sent as well.
std::string chunkedPost(const std::string& target, const std::string& chunks) {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

TEST(ServerLimits, UnreadableRequestsAreAnsweredOnceAndTheServerGoesOn) {
    LoopbackServer server(routes());
    struct Case {
        const char* name;
        std::string request;
        const char* status;  // the one status line expected
    };
    const std::string trailer = "0\r\nX-Trailer: " + std::string(70000, 't') + "\r\n\r\n";
    // The accepted header size lies between the 20 KB and 60 KB cases. Twenty F digits make an
    // 80-bit chunk size, more than a 64-bit number can hold. Each bad body goes to the routes that
    // read it in different ways, because the framing error can surface in different places.
    const Case cases[] = {
        {"header of 20 KB", headerOf(20000), "HTTP/1.1 200"},
        {"header of 60 KB", headerOf(60000), "HTTP/1.1 431"},
        {"one field of 70 KB", headerOf(70000), "HTTP/1.1 431"},
        {"one field of 200 KB", headerOf(200000), "HTTP/1.1 431"},
        {"last coding not chunked, a request smuggled in the body",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
         "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 400"},
        {"chunked, then another coding",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
         "3\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.1 400"},
        {"unknown coding with a length",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n"
         "hello",
         "HTTP/1.1 400"},
        {"chunk size overflows, whole body",
         chunkedPost("/echo", "FFFFFFFFFFFFFFFFFFFF\r\nabc\r\n0\r\n\r\n"), "HTTP/1.1 400"},
        {"chunk size overflows, streamed body",
         chunkedPost("/stream", "FFFFFFFFFFFFFFFFFFFF\r\nabc\r\n0\r\n\r\n"), "HTTP/1.1 400"},
        {"trailer field of 70 KB, whole body", chunkedPost("/echo", "3\r\nabc\r\n" + trailer),
         "HTTP/1.1 431"},
        {"trailer field of 70 KB, streamed body", chunkedPost("/stream", "3\r\nabc\r\n" + trailer),
         "HTTP/1.1 431"},
        {"trailer field of 70 KB, taken over", chunkedPost("/takeover", "3\r\nabc\r\n" + trailer),
         "HTTP/1.1 431"},
    };
    for (const auto& c : cases) {
        RawClient client(server.port());
        // The server is shared by all cases, so a connection that fails here shows that an earlier
        // request ended it.
        ASSERT_TRUE(client.connected()) << c.name;
        client.send(c.request);
        bool closed = false;
        const std::string answer = client.receive({}, &closed);
        EXPECT_TRUE(answer.starts_with(c.status)) << c.name << ": " << answer.substr(0, 40);
        // Exactly one answer: for the smuggled request, a second status line would mean that the
        // body had been read as a new request.
        EXPECT_EQ(countOf(answer, "HTTP/1.1 "), 1u) << c.name;
        EXPECT_TRUE(closed) << c.name;
    }
    // Well-formed chunked bodies still pass, trailers included.
    RawClient client(server.port());
    // The chunks of 3 and 2 bytes join to "abcde", and the trailer stays out of the body. The
    // connection isn't asked to close, so reading stops at the expected text.
    client.send(chunkedPost("/echo", "3\r\nabc\r\n2\r\nde\r\n0\r\nX-Sum: 5\r\n\r\n"));
    EXPECT_NE(client.receive("got:abcde").find("got:abcde"), std::string::npos);
}

// A fresh server for each test, with both waits cut to 200 ms so that the closes come quickly.
class TimeLimits : public ::testing::Test {
  protected:
    static http::ServerOptions shortLimits() {
        http::ServerOptions options;
        options.headerTimeout = 200ms;
        options.idleTimeout = 200ms;
        return options;
    }
    LoopbackServer server{routes(), shortLimits()};
};

TEST_F(TimeLimits, ConnectionsThatSendNoRequestAreClosed) {
    struct Case {
        const char* name;
        std::string sent;
        const char* answer;  // expected before the close ("" = nothing)
    };
    // The last two cases get one answer first, then either silence or a header without its closing
    // blank line. Both must end in a close, so the limits also apply after a kept-alive request.
    const Case cases[] = {
        {"silent", "", ""},
        {"half a header", "GET /echo HTTP/1.1\r\nHost: x\r\nX-Slow: aaa", ""},
        {"idle after a kept-alive request", "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", "got:"},
        {"half a second request", "GET /echo HTTP/1.1\r\nHost: x\r\n\r\nGET /echo HTTP/1.1\r\n",
         "got:"},
    };
    for (const auto& c : cases) {
        RawClient client(server.port());
        client.send(c.sent);
        bool closed = false;
        const std::string answer = client.receive({}, &closed);
        EXPECT_TRUE(closed) << c.name;
        // Nothing expected needs an exact comparison, because an empty search text would match at
        // every position.
        if (*c.answer == '\0')
            EXPECT_EQ(answer, "") << c.name;
        else
            EXPECT_EQ(countOf(answer, c.answer), 1u) << c.name << ": " << answer;
    }
}

TEST_F(TimeLimits, ATakenOverConnectionHasNone) {
    RawClient client(server.port());
    client.send("GET /takeover HTTP/1.1\r\nHost: x\r\n\r\n");
    // An exact match: the takeover handler's bytes come first, with no status line in front of
    // them.
    EXPECT_EQ(client.receive("ready\n"), "ready\n");
    // Each round stays silent for 300 ms, so a header or idle timer still running from before the
    // takeover would have closed the connection before the ping.
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(300ms);  // longer than either limit
        client.send("ping");
        EXPECT_EQ(client.receive("pong"), "pong") << i;
    }
}

}  // namespace
