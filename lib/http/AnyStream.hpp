#pragma once
// One stream type for plain TCP and TLS connections. It models Beast's
// AsyncStream, so http::async_read/async_write and websocket::stream work on it
// directly; `release()` hands out the concrete stream for code templated on it.
#include <utility>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using StreamVariant = std::variant<PlainStream, TlsStream>;

class AnyStream {
  public:
    using executor_type = asio::any_io_executor;

    explicit AnyStream(PlainStream stream) : stream_(std::move(stream)) {}
    explicit AnyStream(TlsStream stream) : stream_(std::move(stream)) {}
    explicit AnyStream(StreamVariant stream) : stream_(std::move(stream)) {}

    executor_type get_executor() {
        return std::visit([](auto& s) -> executor_type { return s.get_executor(); }, stream_);
    }

    bool secure() const { return std::holds_alternative<TlsStream>(stream_); }

    PlainStream& tcp() {
        return std::visit([](auto& s) -> PlainStream& { return beast::get_lowest_layer(s); },
                          stream_);
    }
    asio::ip::tcp::socket& socket() { return tcp().socket(); }

    StreamVariant& variant() { return stream_; }
    StreamVariant release() && { return std::move(stream_); }

    template <class MutableBufferSequence, class ReadHandler>
    auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
        return asio::async_initiate<ReadHandler, void(beast::error_code, std::size_t)>(
            [this](auto h, const MutableBufferSequence& b) {
                std::visit([&](auto& s) { s.async_read_some(b, std::move(h)); }, stream_);
            },
            handler, buffers);
    }

    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        return asio::async_initiate<WriteHandler, void(beast::error_code, std::size_t)>(
            [this](auto h, const ConstBufferSequence& b) {
                std::visit([&](auto& s) { s.async_write_some(b, std::move(h)); }, stream_);
            },
            handler, buffers);
    }

    // Closes the socket without a TLS close_notify exchange.
    void close() {
        beast::error_code ignored;
        socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
    }

  private:
    StreamVariant stream_;
};

// WebSocket close on an AnyStream tears down the underlying transport.
void teardown(beast::role_type role, AnyStream& stream, beast::error_code& ec);

template <class TeardownHandler>
void async_teardown(beast::role_type role, AnyStream& stream, TeardownHandler&& handler) {
    std::visit(
        [&](auto& s) { beast::async_teardown(role, s, std::forward<TeardownHandler>(handler)); },
        stream.variant());
}

}  // namespace http
