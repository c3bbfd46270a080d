#pragma once
// One stream type for plain TCP and TLS connections. It models Beast's
// AsyncStream, so http::async_read/async_write and websocket::stream work on it
// directly; `release()` hands out the concrete stream for code templated on it.
#include <cstddef>
#include <functional>
#include <utility>
#include <variant>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/container/small_vector.hpp>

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

    // Reads and writes reach the concrete stream through one completion type,
    // so the TLS and timed-stream operations are compiled once, in
    // AnyStream.cpp, instead of once for every composed operation above them
    // (that used to be most of the build). The handler keeps its executor.
    template <class MutableBufferSequence, class ReadHandler>
    auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
        return asio::async_initiate<ReadHandler, void(beast::error_code, std::size_t)>(
            [this](auto h, const MutableBufferSequence& b) {
                auto ex = asio::get_associated_executor(h, get_executor());
                readSome(gather<MutableBuffers>(b), IoCompletion(std::move(h)), std::move(ex));
            },
            handler, buffers);
    }

    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        return asio::async_initiate<WriteHandler, void(beast::error_code, std::size_t)>(
            [this](auto h, const ConstBufferSequence& b) {
                auto ex = asio::get_associated_executor(h, get_executor());
                writeSome(gather<ConstBuffers>(b), IoCompletion(std::move(h)), std::move(ex));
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
    using IoCompletion = std::move_only_function<void(beast::error_code, std::size_t)>;
    // A socket takes at most this many buffers in one call; a "some" operation
    // may transfer less than it was given, so the rest waits for the next call.
    static constexpr std::size_t kMaxBuffers = 64;
    using MutableBuffers = boost::container::small_vector<asio::mutable_buffer, 4>;
    using ConstBuffers = boost::container::small_vector<asio::const_buffer, 4>;

    template <class Out, class Sequence>
    static Out gather(const Sequence& buffers) {
        Out out;
        for (auto it = asio::buffer_sequence_begin(buffers),
                  end = asio::buffer_sequence_end(buffers);
             it != end && out.size() < kMaxBuffers; ++it) {
            out.emplace_back(*it);
        }
        return out;
    }

    void readSome(MutableBuffers buffers, IoCompletion done, executor_type ex);
    void writeSome(ConstBuffers buffers, IoCompletion done, executor_type ex);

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
