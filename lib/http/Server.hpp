#pragma once
// The listener and the per-connection sessions (the shape of Beast's advanced
// server: a listener that accepts, one session per connection that reads a
// request, routes it and loops while the connection is kept alive).
// A request's header must arrive whole within a time limit and fit a size
// limit, and a kept-alive connection may stay idle only so long (ServerOptions):
// otherwise a few hundred silent or slow sockets would hold every descriptor
// and a lot of memory. Bodies, responses and connections taken over by a
// handler (WebSocket) have no time limit.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "lib/http/Router.hpp"

namespace http {

// Supplies certificates for TLS connections, chosen by the server name the
// client sent (SNI). Called before the handshake starts; it may wait (for
// example while a certificate is being issued).
class TlsProvider {
  public:
    virtual ~TlsProvider() = default;
    // Installs certificate, chain and key on `ssl`. An error ends the connection
    // and is logged as a handshake error.
    virtual asio::awaitable<std::expected<void, std::string>> prepare(SSL* ssl,
                                                                      std::string serverName) = 0;
};

struct ServerOptions {
    // From the connection's start (or the first byte of a later request) to
    // the end of the request header; the TLS handshake of a new connection
    // has as long again.
    std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(30);
    // A kept-alive connection waiting for its next request.
    std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(60);
    // Request line and fields together; larger is answered 431.
    std::size_t headerLimit = 32 * 1024;
};

class Server : public std::enable_shared_from_this<Server> {
  public:
    // Plain HTTP when `tls` is null.
    Server(asio::io_context& context, std::shared_ptr<const Router> router,
           std::shared_ptr<TlsProvider> tls = nullptr, ServerOptions options = {});
    ~Server();

    // Binds and listens. "" or "::" listens on every interface (both IPv4 and IPv6).
    std::expected<void, std::string> listen(const std::string& host, unsigned short port);
    unsigned short port() const { return port_; }

    // Where accepted connections run: by default each on a strand of the
    // listener's context; with `pick`, on the executor it returns (one
    // context per I/O thread, see IoContexts). Call before start().
    void spreadConnections(std::function<asio::any_io_executor()> pick) { pick_ = std::move(pick); }

    // Runs the accept loop; `onStopped` runs once when it ends (stop() or an error).
    void start(std::function<void()> onStopped = {});
    void stop();

  private:
    asio::awaitable<void> acceptLoop();

    asio::io_context& context_;
    std::shared_ptr<const Router> router_;
    std::shared_ptr<TlsProvider> tls_;
    ServerOptions options_;
    std::function<asio::any_io_executor()> pick_;
    std::unique_ptr<asio::ssl::context> sslContext_;
    asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
};

// Serves one connection (exposed for tests and for the challenge server).
asio::awaitable<void> serveConnection(std::shared_ptr<const Router> router, AnyStream stream,
                                      asio::ip::tcp::endpoint remote, ServerOptions options = {});

// Parses a listen address of the form "[host]:port" (":8080", ":" = any port).
std::expected<std::pair<std::string, unsigned short>, std::string> parseListenAddress(
    const std::string& address);

}  // namespace http
