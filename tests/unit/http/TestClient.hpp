/*
 * Lets a test exchange real HTTP messages with a router inside one process. The server's
 * constructor binds a loopback port and runs the event loop on a second thread; the test hands
 * port() to fetch, or to its shorthand get, which connects, sends, reads and returns the whole
 * response. The server has to outlive the requests made to it, because its destructor stops the
 * loop and joins the thread.
 */
#pragma once
// A loopback server running a router on a thread of its own, and a blocking
// HTTP client for it.
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "lib/http/Router.hpp"
#include "lib/http/Server.hpp"

namespace testing_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

class LoopbackServer {
  public:
    explicit LoopbackServer(std::shared_ptr<http::Router> router,
                            http::ServerOptions options = {}) {
        server_ = std::make_shared<http::Server>(context_, std::move(router), nullptr, options);
        // Port 0 asks the system for a free port, so tests running side by side do not collide.
        auto listening = server_->listen("127.0.0.1", 0);
        if (!listening) throw std::runtime_error(listening.error());
        server_->start();
        // Started last: a throw from the constructor while the thread was joinable would terminate
        // the process.
        thread_ = std::thread([this] { context_.run(); });
    }
    ~LoopbackServer() {
        server_->stop();
        context_.stop();
        thread_.join();
    }
    unsigned short port() const { return server_->port(); }

  private:
    // Declared before server_, which is built on it, so it is destroyed after it.
    asio::io_context context_;
    std::shared_ptr<http::Server> server_;
    std::thread thread_;
};

using Response = bhttp::response<bhttp::string_body>;

struct Request {
    bhttp::verb method = bhttp::verb::get;
    std::string target = "/";
    std::map<std::string, std::string> headers;
    std::string body;
};

// One request on a fresh connection.
inline Response fetch(unsigned short port, const Request& spec) {
    asio::io_context context;
    beast::tcp_stream stream(context);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    bhttp::request<bhttp::string_body> request(spec.method, spec.target, 11);
    request.set(bhttp::field::host, "127.0.0.1");
    for (const auto& [name, value] : spec.headers) request.set(name, value);
    request.body() = spec.body;
    // An empty POST still announces "Content-Length: 0"; a GET without a body announces nothing.
    if (!spec.body.empty() || spec.method == bhttp::verb::post) request.prepare_payload();
    bhttp::write(stream, request);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 << 20);
    // A HEAD reply may state a length yet carries no body, so without this the read would wait for
    // bytes that do not come.
    if (spec.method == bhttp::verb::head) parser.skip(true);
    bhttp::read(stream, buffer, parser);
    beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    return parser.release();
}

inline Response get(unsigned short port, std::string target,
                    std::map<std::string, std::string> headers = {}) {
    return fetch(port, Request{bhttp::verb::get, std::move(target), std::move(headers), {}});
}

inline std::string header(const Response& response, std::string_view name) {
    auto it = response.find(name);
    return it == response.end() ? std::string("<none>") : std::string(it->value());
}

}  // namespace testing_http
