#include "lib/http/Server.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/http/ClientHello.hpp"
#include "lib/http/DescriptorReserve.hpp"
#include "lib/http/ParseRead.hpp"
#include "lib/logging/Log.hpp"

namespace http {

namespace {

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
    return address.to_string() + ":" + std::to_string(endpoint.port());
}

asio::awaitable<void> serveTls(std::shared_ptr<const Router> router,
                               std::shared_ptr<TlsProvider> tls, asio::ssl::context& sslContext,
                               asio::ip::tcp::socket socket, asio::ip::tcp::endpoint remote,
                               ServerOptions options) {
    PlainStream tcp(std::move(socket));
    beast::flat_buffer hello;
    ClientHelloInfo info;
    beast::error_code ec;
    // Read the ClientHello whole so the certificate can be chosen before the
    // handshake; the same bytes are then fed to the handshake.
    tcp.expires_after(options.headerTimeout);
    for (;;) {
        // A ClientHello is at most a few KiB; more is not one.
        if (hello.size() >= options.headerLimit) {
            info.status = ClientHelloInfo::Status::invalid;
            break;
        }
        auto space = hello.prepare(4096);
        std::size_t n =
            co_await tcp.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        hello.commit(n);
        auto data = hello.cdata();
        info = parseClientHello({static_cast<const std::uint8_t*>(data.data()), data.size()});
        if (info.status != ClientHelloInfo::Status::incomplete) break;
    }
    if (info.status == ClientHelloInfo::Status::invalid) {
        LOG("http: TLS handshake error from", endpointText(remote) + ": not a TLS client hello");
        co_return;
    }
    // Choosing the certificate may wait for one to be issued: not timed.
    tcp.expires_never();
    TlsStream stream(std::move(tcp), sslContext);
    auto prepared = co_await tls->prepare(stream.native_handle(), info.serverName);
    if (!prepared) {
        LOG("http: TLS handshake error from", endpointText(remote) + ":", prepared.error());
        co_return;
    }
    beast::get_lowest_layer(stream).expires_after(options.headerTimeout);
    co_await stream.async_handshake(asio::ssl::stream_base::server, hello.cdata(),
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        LOG("http: TLS handshake error from", endpointText(remote) + ":", ec.message());
        co_return;
    }
    co_await serveConnection(std::move(router), AnyStream(std::move(stream)), remote, options);
}

// A request whose body was left unread (refused as too large, or answered
// before it was read) may still be arriving when the answer is complete.
// Closing at once would make the kernel reset the connection, and the client,
// still writing, would lose the answer. So the sending side is shut first and
// what still arrives is read and dropped, for a bounded time and amount.
asio::awaitable<void> lingerBeforeClose(PlainStream& tcp) {
    constexpr auto kLingerTime = std::chrono::seconds(2);
    constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;
    beast::error_code ec;
    tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    tcp.expires_after(kLingerTime);
    std::array<char, 16 * 1024> scratch;
    std::size_t dropped = 0;
    while (dropped < kLingerBytes) {
        auto space = asio::buffer(scratch);
        std::size_t n =
            co_await tcp.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        dropped += n;
    }
}

asio::awaitable<void> shutdownStream(AnyStream& stream, bool unreadBody) {
    if (unreadBody && !stream.secure()) co_await lingerBeforeClose(stream.tcp());
    if (auto* tls = std::get_if<TlsStream>(&stream.variant())) {
        // Send close_notify but do not wait long for the peer's.
        beast::get_lowest_layer(*tls).expires_after(std::chrono::seconds(1));
        beast::error_code ec;
        co_await tls->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    }
    stream.close();
}

// Accept failures that free up only as other connections end.
bool isExhaustion(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

// Errors that end a connection without an answer: the peer left, or let a
// time limit pass (the stream is closed by then).
bool endsQuietly(const beast::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
           ec == asio::ssl::error::stream_truncated || ec == beast::error::timeout;
}

// A Transfer-Encoding whose last coding is not "chunked" leaves the body's end
// unknown: reading on would run the rest of it as the next request.
bool unframedBody(const RequestHeader& header, bool chunked) {
    return !chunked && header.find(bhttp::field::transfer_encoding) != header.end();
}

// The answer to a request that could not be read: 431 for a header (or a
// trailer field) too large, 400 otherwise.
asio::awaitable<void> respondUnreadable(AnyStream& stream, const beast::error_code& ec) {
    const bool tooLarge = ec == bhttp::error::header_limit;
    StringResponse response(
        tooLarge ? bhttp::status::request_header_fields_too_large : bhttp::status::bad_request, 11);
    response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    response.set(bhttp::field::connection, "close");
    response.body() = tooLarge ? "431 Request Header Fields Too Large" : "400 Bad Request";
    response.prepare_payload();
    beast::error_code ignored;
    co_await bhttp::async_write(stream, response,
                                asio::redirect_error(asio::use_awaitable, ignored));
}

// Waits up to `idle` for the first byte of the next request on a kept-alive
// connection. False when none came (or the peer left).
asio::awaitable<bool> awaitNextRequest(AnyStream& stream, beast::flat_buffer& buffer,
                                       std::chrono::steady_clock::duration idle) {
    stream.tcp().expires_after(idle);
    beast::error_code ec;
    const std::size_t n =
        co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)),
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    buffer.commit(n);
    co_return true;
}

}  // namespace

asio::awaitable<void> serveConnection(std::shared_ptr<const Router> router, AnyStream stream,
                                      asio::ip::tcp::endpoint remote, ServerOptions options) {
    beast::flat_buffer buffer;
    bool unreadBody = false;
    for (bool first = true;; first = false) {
        if (!first && buffer.size() == 0 &&
            !co_await awaitNextRequest(stream, buffer, options.idleTimeout))
            break;
        bhttp::request_parser<bhttp::empty_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(options.headerLimit));
        // Each handler sets the limit it needs. (Not boost::none: Beast 1.74 compares a
        // declared length against an empty limit as "too large".)
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        stream.tcp().expires_after(options.headerTimeout);
        beast::error_code ec = co_await readParsedHeader(stream, buffer, parser);
        // Bodies and handlers (a WebSocket above all) take the time they need.
        stream.tcp().expires_never();
        if (ec) {
            if (!endsQuietly(ec)) {
                co_await respondUnreadable(stream, ec);
                unreadBody = true;  // the rest of an oversized header may still come
            }
            break;
        }
        if (unframedBody(parser.get().base(), parser.chunked())) {
            co_await respondUnreadable(stream, bhttp::error::bad_transfer_encoding);
            unreadBody = true;
            break;
        }
        Exchange exchange(stream, buffer, parser, remote);
        if (exchange.badTarget()) {
            exchange.markResponded(false);
            co_await exchange.respondText(bhttp::status::bad_request, "400 Bad Request");
            unreadBody = exchange.hasBody() && !exchange.bodyDone();
            break;
        }
        auto match = router->match(exchange.path());
        bool failed = false;
        try {
            if (match.handler == nullptr)
                co_await exchange.respondText(bhttp::status::not_found, "404 page not found");
            else
                co_await match.handler->serve(exchange);
        } catch (const std::exception& error) {
            // A handler's fault ends its connection, never the server.
            LOG("http: panic serving", endpointText(remote) + ":", error.what());
            failed = true;
        } catch (...) {
            LOG("http: panic serving", endpointText(remote));
            failed = true;
        }
        if (exchange.takenOver()) co_return;
        if (!exchange.responded()) {
            exchange.markResponded(false);  // also closes the connection afterwards
            // A body that could not be read is the client's fault; anything
            // else left unanswered is the handler's.
            const auto& bodyError = exchange.bodyError();
            if (bodyError == bhttp::error::header_limit)
                co_await exchange.respondText(bhttp::status::request_header_fields_too_large,
                                              "431 Request Header Fields Too Large");
            else if (bodyError == bhttp::error::body_limit)
                co_await exchange.respondText(bhttp::status::payload_too_large,
                                              "413 Request Entity Too Large");
            else if (exchange.bodyMalformed())
                co_await exchange.respondText(bhttp::status::bad_request, "400 Bad Request");
            else
                co_await exchange.respondText(bhttp::status::internal_server_error,
                                              "500 Internal Server Error");
        }
        unreadBody = exchange.hasBody() && !exchange.bodyDone();
        if (failed || !exchange.keepAlive()) break;
    }
    co_await shutdownStream(stream, unreadBody);
}

Server::Server(asio::io_context& context, std::shared_ptr<const Router> router,
               std::shared_ptr<TlsProvider> tls, ServerOptions options)
    : context_(context),
      router_(std::move(router)),
      tls_(std::move(tls)),
      options_(options),
      acceptor_(context) {
    if (tls_) {
        sslContext_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        sslContext_->set_options(asio::ssl::context::default_workarounds |
                                 asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                                 asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        SSL_CTX_set_alpn_select_cb(
            sslContext_->native_handle(),
            [](SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) -> int {
                unsigned char* selected = nullptr;
                if (SSL_select_next_proto(&selected, outLength, kAlpn, sizeof kAlpn, in,
                                          inLength) != OPENSSL_NPN_NEGOTIATED)
                    return SSL_TLSEXT_ERR_NOACK;
                *out = selected;
                return SSL_TLSEXT_ERR_OK;
            },
            nullptr);
    }
}

Server::~Server() = default;

std::expected<void, std::string> Server::listen(const std::string& host, unsigned short port) {
    beast::error_code ec;
    asio::ip::tcp::endpoint endpoint;
    bool anyInterface = host.empty() || host == "::" || host == "0.0.0.0";
    if (anyInterface) {
        endpoint = asio::ip::tcp::endpoint(
            host == "0.0.0.0" ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), port);
    } else {
        auto address = asio::ip::make_address(host, ec);
        if (ec) return std::unexpected("listen tcp " + host + ": " + ec.message());
        endpoint = asio::ip::tcp::endpoint(address, port);
    }
    acceptor_.open(endpoint.protocol(), ec);
    if (ec && anyInterface && endpoint.protocol() == asio::ip::tcp::v6()) {
        // No IPv6 on this machine: all IPv4 interfaces instead.
        endpoint = asio::ip::tcp::endpoint(asio::ip::tcp::v4(), port);
        ec.clear();
        acceptor_.open(endpoint.protocol(), ec);
    }
    if (ec) return std::unexpected("listen tcp: " + ec.message());
    if (endpoint.protocol() == asio::ip::tcp::v6() && anyInterface)
        acceptor_.set_option(asio::ip::v6_only(false), ec);
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        beast::error_code ignored;
        acceptor_.close(ignored);
        return std::unexpected("listen tcp :" + std::to_string(port) + ": " + ec.message());
    }
    port_ = acceptor_.local_endpoint().port();
    return {};
}

void Server::start(std::function<void()> onStopped) {
    asio::co_spawn(
        acceptor_.get_executor(), acceptLoop(),
        [self = shared_from_this(), onStopped = std::move(onStopped)](std::exception_ptr) {
            if (onStopped) onStopped();
        });
}

void Server::stop() {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
        beast::error_code ignored;
        self->acceptor_.close(ignored);
    });
}

asio::awaitable<void> Server::acceptLoop() {
    bool pausing = false;
    DescriptorReserve reserve;
    for (;;) {
        beast::error_code ec;
        if (pausing && !reserve.Refill()) {
            // Still out of descriptors: keep the reserve free for the
            // server's own work and look again shortly.
            asio::steady_timer pause(co_await asio::this_coro::executor,
                                     std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (!acceptor_.is_open()) co_return;
            continue;
        }
        asio::any_io_executor home =
            pick_ ? pick_() : asio::any_io_executor(asio::make_strand(context_));
        auto socket =
            co_await acceptor_.async_accept(home, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (!acceptor_.is_open()) co_return;
            // Only closing the listener ends the loop. Out of descriptors or
            // memory, a pause lets connections end and free some; the waiting
            // clients stay queued in the backlog meanwhile. Anything else
            // concerns the one connection that failed.
            const bool exhausted = isExhaustion(ec);
            if (exhausted && !pausing)
                LOG("http: accept:", ec.message() + "; pausing new connections");
            pausing = pausing || exhausted;
            if (exhausted) reserve.Release();
            asio::steady_timer pause(
                co_await asio::this_coro::executor,
                exhausted ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        if (pausing) LOG("http: accepting connections again");
        pausing = false;
        socket.set_option(asio::ip::tcp::no_delay(true), ec);
        auto remote = socket.remote_endpoint(ec);
        auto executor = socket.get_executor();
        auto onDone = [remote](std::exception_ptr error) {
            if (!error) return;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                LOG("http: connection from", endpointText(remote), "ended with", e.what());
            } catch (...) {
            }
        };
        if (tls_) {
            asio::co_spawn(
                executor,
                serveTls(router_, tls_, *sslContext_, std::move(socket), remote, options_), onDone);
        } else {
            asio::co_spawn(executor,
                           serveConnection(router_, AnyStream(PlainStream(std::move(socket))),
                                           remote, options_),
                           onDone);
        }
    }
}

std::expected<std::pair<std::string, unsigned short>, std::string> parseListenAddress(
    const std::string& address) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos)
        return std::unexpected("listen tcp " + address + ": missing port in address");
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::string portText = address.substr(colon + 1);
    unsigned port = 0;
    if (!portText.empty()) {
        auto [end, err] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (err != std::errc() || end != portText.data() + portText.size() || port > 65535)
            return std::unexpected("listen tcp " + address + ": unknown port");
    }
    return std::pair{host, static_cast<unsigned short>(port)};
}

}  // namespace http
