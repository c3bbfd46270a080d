/*
 * Opens a connection to the target and hands it back as an AnyStream, or an error text naming the
 * step that failed. A literal address with a numeric port is connected directly, anything else
 * goes through the resolver. An https target then gets a TLS handshake over the same socket.
 */
#include "lib/http/ReverseProxyConnect.hpp"

#include <charconv>
#include <system_error>

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace http {

namespace {

// Built on first use and then shared by every TLS connection, so the system's authorities are
// loaded once. The language makes this initialisation thread-safe.
asio::ssl::context& clientTlsContext() {
    static asio::ssl::context context = [] {
        asio::ssl::context c(asio::ssl::context::tls_client);
        c.set_default_verify_paths();
        c.set_verify_mode(asio::ssl::verify_peer);
        return c;
    }();
    return context;
}

}  // namespace

// The target is held by reference across suspensions, so the caller must keep it alive until the
// coroutine finishes.
asio::awaitable<std::expected<AnyStream, std::string>> connectUpstream(const Url& target) {
    auto executor = co_await asio::this_coro::executor;
    if (target.scheme != "http" && target.scheme != "https")
        co_return std::unexpected("unsupported protocol scheme \"" + target.scheme + "\"");
    if (target.host.empty()) co_return std::unexpected(std::string("no Host in request URL"));
    std::string port =
        target.port.empty() ? (target.scheme == "https" ? "443" : "80") : target.port;
    PlainStream tcp(executor);
    beast::error_code ec;
    // A literal address needs no lookup: the resolver would take every connect
    // to its own thread and back.
    auto literal = asio::ip::make_address(target.host, ec);
    unsigned short portNumber = 0;
    auto [portEnd, portError] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    // The whole port text must be a number that fits 16 bits. "80x" stops the parse early and
    // "70000" is out of range, so both fall to the resolver.
    if (!ec && portError == std::errc() && portEnd == port.data() + port.size()) {
        co_await tcp.async_connect(asio::ip::tcp::endpoint(literal, portNumber),
                                   asio::redirect_error(asio::use_awaitable, ec));
    } else {
        asio::ip::tcp::resolver resolver(executor);
        ec = {};
        auto endpoints = co_await resolver.async_resolve(
            target.host, port, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected("dial tcp: lookup " + target.host + ": " + ec.message());
        co_await tcp.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec)
        co_return std::unexpected("dial tcp " + target.host + ":" + port +
                                  ": connect: " + ec.message());
    // A failure here does not fail the connection: ec is not examined before the handshake
    // overwrites it.
    tcp.socket().set_option(asio::ip::tcp::no_delay(true), ec);
    if (target.scheme == "http") co_return AnyStream(std::move(tcp));
    TlsStream tls(std::move(tcp), clientTlsContext());
    // The name travels in the first handshake message, so it has to be set before the handshake
    // starts.
    SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str());
    // verify_peer alone checks the certificate chain; this callback also requires the certificate
    // to match the target's host.
    tls.set_verify_callback(asio::ssl::host_name_verification(target.host));
    co_await tls.async_handshake(asio::ssl::stream_base::client,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected("tls: " + ec.message());
    co_return AnyStream(std::move(tls));
}

}  // namespace http
