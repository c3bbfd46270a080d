// The outbound client against a loopback peer that answers as each case
// needs: a reply, a reply too large, or nothing at all.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/httpclient/Client.hpp"

namespace {

// Accepts one connection per reply, in turn: reads the request, then sends
// the reply (or holds the connection open without a word when it is empty)
// until the client goes.
class Peer {
  public:
    explicit Peer(std::string reply) : Peer(std::vector<std::string>{std::move(reply)}) {}
    // The socket is already listening when the constructor returns, so a client may connect at
    // once; the connection waits in the backlog until the thread accepts it.
    explicit Peer(std::vector<std::string> replies) : replies_(std::move(replies)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 8);
        // The address was bound with port 0, so the number the system picked has to be read back
        // before url() can name it.
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            for (const auto& reply : replies_)
                if (!serve(reply)) return;
        });
    }
    ~Peer() {
        // Wakes a thread still blocked in accept, which then fails and ends the loop; closing the
        // descriptor alone need not wake it. Tests that leave replies unused depend on this, or
        // join would not return.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/path"; }
    // Holds the latest request, since serve clears it for each connection. The peer's thread fills
    // it without a lock, so ask for it once the client has its reply: the reply is sent after the
    // request has been read.
    std::string request() const { return request_; }
    int connections() const { return connections_.load(); }

  private:
    bool serve(const std::string& reply) {
        const int conn = accept(fd_, nullptr, nullptr);
        if (conn < 0) return false;
        ++connections_;
        request_.clear();
        char buffer[4096];
        ssize_t n;
        // A request may arrive in pieces, so reading goes on until the headers and the announced
        // body are in. For the body "a,b,c" that means 4 bytes for the blank line and 5 more past
        // the position found.
        while ((n = read(conn, buffer, sizeof buffer)) > 0) {
            request_.append(buffer, static_cast<size_t>(n));
            const auto end = request_.find("\r\n\r\n");
            if (end != std::string::npos && request_.size() >= end + 4 + bodyLength()) break;
        }
        if (!reply.empty()) {
            (void)!write(conn, reply.data(), reply.size());
            // Closing just the sending side gives the client an end of stream while this side can
            // still read.
            shutdown(conn, SHUT_WR);  // the reply ends here, whatever it promised
        }
        // Waits for the client to close. With an empty reply this is what holds the connection
        // open in silence, and the next connection is not accepted until it ends.
        while (read(conn, buffer, sizeof buffer) > 0) {
        }
        close(conn);
        return true;
    }
    size_t bodyLength() const {
        // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
        // digits. The match is case-sensitive, and a request without the header counts as having
        // no body.
        const auto at = request_.find("Content-Length: ");
        return at == std::string::npos ? 0 : std::stoul(request_.substr(at + 16));
    }

    std::vector<std::string> replies_;
    std::string request_;
    // Atomic because the peer's thread counts while the test's thread reads.
    std::atomic<int> connections_{0};
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(HttpClient, PostsTheBodyAndReadsTheStatusLineAndBody) {
    Peer peer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    const httpclient::Client client;
    auto reply = client.Post(peer.url(), "a,b,c");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->code, 200);
    EXPECT_EQ(reply->status, "200 OK");
    EXPECT_EQ(reply->body, "hello");
    const std::string request = peer.request();
    EXPECT_TRUE(request.starts_with("POST /path HTTP/1.1\r\n"));
    EXPECT_TRUE(request.ends_with("\r\n\r\na,b,c"));
    EXPECT_EQ(request.find("Content-Type"), std::string::npos) << "no content type unless asked";
    // With an Expect header the client could hold back the body until an interim reply, but the
    // peer sends nothing before the whole request is in.
    EXPECT_EQ(request.find("Expect"), std::string::npos);
}

TEST(HttpClient, SendsTheContentTypeAskedFor) {
    Peer peer(
        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const httpclient::Client client;
    auto reply = client.Post(peer.url(), "{}", "application/json");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, "500 Internal Server Error");
    EXPECT_NE(peer.request().find("Content-Type: application/json\r\n"), std::string::npos);
}

TEST(HttpClient, APeerThatNeverAnswersEndsTheCallAtTheTimeLimit) {
    Peer peer("");
    // The limit is 300 ms, and the 5 s bound below is loose on purpose, so that a slow machine
    // does not fail the test.
    const httpclient::Client client({.timeLimit = std::chrono::milliseconds(300)});
    const auto start = std::chrono::steady_clock::now();
    auto reply = client.Post(peer.url(), "x");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().find("timed out"), std::string::npos) << reply.error();
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(HttpClient, AReplyLargerThanTheLimitIsAnError) {
    Peer peer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" +
              std::string(100, 'x'));
    // The body is 100 bytes against a limit of 10, and the call fails as a whole instead of
    // returning a shortened body.
    const httpclient::Client client({.maxReplyBytes = 10});
    auto reply = client.Post(peer.url(), "x");
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().find("larger than 10 bytes"), std::string::npos) << reply.error();
}

TEST(HttpClient, NoPeerIsAnError) {
    const httpclient::Client client({.timeLimit = std::chrono::milliseconds(500)});
    EXPECT_FALSE(client.Post("http://127.0.0.1:1/", "x"));
    // A file URL has to fail as well, not turn into a read of a local file.
    EXPECT_FALSE(client.Post("file:///etc/passwd", "x"));
}

}  // namespace

namespace {

// Retries against a real peer: no waits, so that only the attempts are seen.
constexpr httpclient::RetryPolicy kNoWaits{.maxRetries = 4,
                                           .firstWait = std::chrono::milliseconds(0),
                                           .maxWait = std::chrono::milliseconds(0)};

// extraHeaders goes in as it stands, so each header in it must bring its own "\r\n". The length is
// computed from the body, so these replies are complete.
std::string replyOf(const std::string& statusLine, const std::string& extraHeaders,
                    const std::string& body) {
    return "HTTP/1.1 " + statusLine + "\r\n" + extraHeaders +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

TEST(HttpClientRetries, AnUnavailablePeerIsAskedAgainUntilItAnswers) {
    // Three replies are scripted and three connections expected: two 503s, one with a Retry-After
    // and one without, then the 200 that ends the loop. The peer keeps the last request, so the
    // check on Content-Type shows that a retry sends the header again.
    Peer peer({replyOf("503 Service Unavailable", "Retry-After: 0\r\n", "busy"),
               replyOf("503 Service Unavailable", "", "busy"), replyOf("200 OK", "", "done")});
    const httpclient::Client client;
    auto reply = client.PostWithRetries(peer.url(), "{}", "application/json", kNoWaits);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, "200 OK");
    EXPECT_EQ(reply->body, "done");
    EXPECT_EQ(peer.connections(), 3);
    EXPECT_NE(peer.request().find("Content-Type: application/json\r\n"), std::string::npos);
}

TEST(HttpClientRetries, TheRetryAfterHeaderOfTheReplyIsKept) {
    // The header name is matched whatever its case. The spaces before the value are dropped and
    // the one after it is kept, giving "12 ".
    Peer peer(replyOf("429 Too Many Requests", "retry-after:  12 \r\n", ""));
    const httpclient::Client client;
    auto reply = client.Post(peer.url(), "x");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->code, 429);
    EXPECT_EQ(reply->retryAfter, "12 ");
}

TEST(HttpClientRetries, APeerThatNeverAnswersTimesOutOnEveryAttemptThenTheCallGivesUp) {
    // The vector is spelled out because a bare {"", ""} could also be taken for one std::string
    // built from two pointers.
    Peer peer(std::vector<std::string>{"", ""});
    // The time limit applies to each attempt, so one retry means two waits of about 200 ms. The
    // final error wraps the last failure, which is why its text holds both "giving up" and "timed
    // out".
    const httpclient::Client client({.timeLimit = std::chrono::milliseconds(200)});
    auto policy = kNoWaits;
    policy.maxRetries = 1;
    const auto start = std::chrono::steady_clock::now();
    auto reply = client.PostWithRetries(peer.url(), "x", "", policy);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, httpclient::Failure::Kind::GaveUp);
    EXPECT_NE(reply.error().message.find("giving up after 2 attempt(s)"), std::string::npos)
        << reply.error().message;
    EXPECT_NE(reply.error().message.find("timed out"), std::string::npos) << reply.error().message;
    EXPECT_EQ(peer.connections(), 2);
    EXPECT_LT(took, std::chrono::seconds(5));
}

// Each peer has a good second reply ready, so a wrong retry would show up as a success and a
// second connection.
TEST(HttpClientRetries, FailuresThatWouldRepeatAreNotTriedAgain) {
    const httpclient::Client client({.timeLimit = std::chrono::milliseconds(500)});
    {
        // The status line came, the body was cut off: a read failure.
        Peer peer(
            {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", replyOf("200 OK", "", "x")});
        auto reply = client.PostWithRetries(peer.url(), "x", "", kNoWaits);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, httpclient::Failure::Kind::Body) << reply.error().message;
        EXPECT_EQ(peer.connections(), 1);
    }
    {
        Peer peer({replyOf("200 OK", "", std::string(100, 'x')), replyOf("200 OK", "", "x")});
        const httpclient::Client small({.maxReplyBytes = 10});
        auto reply = small.PostWithRetries(peer.url(), "x", "", kNoWaits);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, httpclient::Failure::Kind::Body) << reply.error().message;
        EXPECT_EQ(peer.connections(), 1);
    }
    // Two schemes the client does not accept and an address with an unclosed bracket: all three
    // are Refused, not Connection, and so are not retried.
    for (const char* url : {"file:///etc/passwd", "gopher://127.0.0.1/", "http://[::1/"}) {
        auto reply = client.PostWithRetries(url, "x", "", kNoWaits);
        ASSERT_FALSE(reply) << url;
        EXPECT_EQ(reply.error().kind, httpclient::Failure::Kind::Refused)
            << url << ": " << reply.error().message;
    }
}

}  // namespace
