#pragma once
// The WebSocket transport: upgrades an HTTP request and runs the connection
// of one client session over it until either side closes. Templated on the
// stream so that it serves plain TCP and TLS alike.
//
//   co_await realtime::ServeWebSocket(node, std::move(stream), std::move(request));
//
// The connection then runs on its own; the awaitable completes at once.
//
// Every origin is accepted. The framing is Protobuf when the client asks for
// the "centrifuge-protobuf" subprotocol (or cf_protocol=protobuf), JSON
// otherwise. An incoming message larger than maxMessageSize is refused: the
// connection is closed with code 1009, which the client library treats as final.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "lib/realtime/Node.hpp"
#include "lib/realtime/StreamSupport.hpp"
#include "lib/realtime/WriteQueue.hpp"

namespace realtime {

struct WebSocketOptions {
    size_t readBufferSize = 1024;
    size_t maxMessageSize = 1310720;
};

namespace detail {

// Which framing a WebSocket upgrade asks for, and the subprotocol to confirm.
struct WebSocketNegotiation {
    ProtocolType protocol = ProtocolType::json;
    std::string subprotocol;  // empty: none confirmed
};
WebSocketNegotiation NegotiateWebSocket(std::string_view target, std::string_view requestedSubprotocols);

// The executor both halves of a connection run on; they must not run at the
// same time. The HTTP server already runs every connection on a strand of its
// own: a second strand around it would only add a lock and a queue to every
// completion of the connection. (The type is compared: any_executor's
// target<T>() casts without checking.)
template <class Executor>
boost::asio::any_io_executor SerialExecutor(const Executor& executor) {
    if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) {
        if (executor && executor.target_type() == typeid(boost::asio::strand<boost::asio::io_context::executor_type>))
            return executor;
    }
    return boost::asio::make_strand(executor);
}

// What ServeWebSocket hands back: the connection runs on its own by then.
inline boost::asio::awaitable<void> Started() { co_return; }

// One WebSocket connection. Everything below runs on strand_; Write and Close
// come from any thread and only queue and post.
//
// Beast allows one pending read and one pending write (async_close counts as
// a write) per stream. The read side is the Serve coroutine, which issues one
// read at a time; the write side is a chain of completion handlers guarded by
// writing_, which issues a write or the close only when none is in flight.
template <class Stream>
class WebSocketConnection final : public Transport, public std::enable_shared_from_this<WebSocketConnection<Stream>> {
public:
    WebSocketConnection(boost::beast::websocket::stream<Stream> ws, boost::asio::any_io_executor strand,
                        size_t queueMaxSize)
        : ws_(std::move(ws)), strand_(std::move(strand)), queue_(queueMaxSize) {}

    std::string_view Name() const override { return kTransportWebSocket; }
    ProtocolType Protocol() const override { return protocol_; }
    bool Emulation() const override { return false; }

    WriteStatus Write(Frame frame) override {
        bool wake = false;
        const WriteStatus status = queue_.Push(std::move(frame), wake);
        if (wake) notifyWriter();
        return status;
    }

    uint64_t BytesQueued() const override { return queue_.Pushed(); }
    uint64_t BytesSent() const override { return queue_.Taken(); }

    void Close(const Disconnect& disconnect, bool flush) override {
        bool wake = false;
        if (queue_.RequestClose(disconnect, flush, wake) && wake) notifyWriter();
    }

    // The whole life of the connection, on its strand: the upgrade, then the
    // read loop; ends once the writer has ended too. Its one frame is all the
    // coroutine state an idle connection keeps.
    template <class Body, class Allocator>
    static boost::asio::awaitable<void> Serve(
        std::shared_ptr<WebSocketConnection> self, Node& node,
        boost::beast::http::request<Body, boost::beast::http::basic_fields<Allocator>> request,
        WebSocketOptions options) {
        const bool accepted = co_await self->accept(request, options);
        // The frame lasts as long as the connection; the upgrade request's
        // header fields are not needed any more.
        { auto done = std::move(request); }
        if (accepted) co_await self->run(node, options);
    }

private:
    template <class Body, class Allocator>
    boost::asio::awaitable<bool> accept(
        const boost::beast::http::request<Body, boost::beast::http::basic_fields<Allocator>>& request,
        const WebSocketOptions& options) {
        namespace websocket = boost::beast::websocket;
        const auto negotiation =
            NegotiateWebSocket(request.target(), request[boost::beast::http::field::sec_websocket_protocol]);
        protocol_ = negotiation.protocol;
        boost::beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(boost::beast::role_type::server));
        ws_.set_option(websocket::stream_base::decorator([subprotocol = negotiation.subprotocol](websocket::response_type& res) {
            if (!subprotocol.empty()) res.set(boost::beast::http::field::sec_websocket_protocol, subprotocol);
        }));
        ws_.read_message_max(options.maxMessageSize);
        ws_.auto_fragment(false);
        ws_.binary(protocol_ == ProtocolType::protobuf);
        boost::system::error_code ec;
        co_await ws_.async_accept(request, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        co_return !ec;
    }

    boost::asio::awaitable<void> run(Node& node, const WebSocketOptions& options) {
        auto client = node.NewClient(this->shared_from_this());
        if (!client) {
            boost::system::error_code ec;
            co_await ws_.async_close(boost::beast::websocket::close_reason(boost::beast::websocket::close_code::going_away, "shutdown"),
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            co_return;
        }
        // Takes what is queued already and puts the queue to sleep: from now
        // on a push wakes the writer.
        writeNext();

        Disconnect ended = DisconnectConnectionClosed();
        boost::beast::flat_buffer buffer;
        for (;;) {
            boost::system::error_code ec;
            // At most readBufferSize per read; the buffer holds one message
            // and is released between messages, so an idle connection keeps
            // none.
            co_await ws_.async_read_some(buffer, options.readBufferSize,
                                         boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (ec) {
                if (ec == boost::beast::websocket::error::message_too_big) ended = DisconnectMessageSizeLimit();
                break;
            }
            if (!ws_.is_message_done()) continue;
            client->HandleMessage(boost::beast::buffers_to_string(buffer.data()));
            buffer.clear();
            buffer.shrink_to_fit();
        }
        client->TransportClosed(ended);
        queue_.Stop();
        readEnded_ = true;
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(ws_).socket().close(ignored);
        // A write in flight completes now (with an error, the socket being
        // closed); the connection has ended when it has.
        if (writing_) {
            boost::asio::steady_timer done(strand_, boost::asio::steady_timer::time_point::max());
            writerDone_ = &done;
            boost::system::error_code ec;
            co_await done.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
    }

    void notifyWriter() {
        boost::asio::post(strand_, [self = this->shared_from_this()] { self->writeNext(); });
    }

    // The writer: one write at a time of everything queued, then the next,
    // until the queue is empty and asleep. A chain of completion handlers
    // rather than a coroutine waiting for work: an idle connection keeps no
    // writer state, and a wake-up costs one post.
    void writeNext() {
        if (writing_ || writerEnded_) return;
        if (readEnded_) {
            // The socket is closed and nothing more goes out; a close still
            // queued is dropped.
            writerEnded_ = true;
            return;
        }
        auto batch = queue_.Take();
        if (batch.frames.empty()) {
            if (batch.close) writeClose(*batch.close);
            return;
        }
        boost::asio::const_buffer data;
        if (batch.frames.size() == 1) {
            single_ = std::move(batch.frames.front());
            data = boost::asio::buffer(*single_);
        } else {
            joined_ = WriteBufferPool::Instance().Acquire();
            JoinFrames(batch.frames, batch.bytes, joined_);
            data = boost::asio::buffer(joined_);
        }
        closeAfter_ = std::move(batch.close);
        writing_ = true;
        ws_.async_write(data, boost::asio::bind_executor(strand_, [self = this->shared_from_this()](
                                                                      boost::system::error_code ec, size_t) {
                            self->written(ec);
                        }));
    }

    void written(boost::system::error_code ec) {
        writing_ = false;
        single_.reset();
        if (joined_.capacity() > 0) WriteBufferPool::Instance().Release(std::exchange(joined_, std::string()));
        if (ec || readEnded_) {
            endWriter();
            return;
        }
        if (closeAfter_) {
            const Disconnect close = *std::exchange(closeAfter_, std::nullopt);
            writeClose(close);
            return;
        }
        writeNext();
    }

    void writeClose(const Disconnect& close) {
        // Terminal codes tell the client library not to reconnect.
        boost::beast::websocket::close_reason reason(static_cast<uint16_t>(close.code));
        reason.reason = close.reason;
        writing_ = true;
        ws_.async_close(reason, boost::asio::bind_executor(strand_, [self = this->shared_from_this()](
                                                                        boost::system::error_code) {
                            self->writing_ = false;
                            self->endWriter();
                        }));
    }

    void endWriter() {
        writerEnded_ = true;
        if (!queue_.Closing()) {
            // The write failed: end the read loop too.
            boost::system::error_code ignored;
            boost::beast::get_lowest_layer(ws_).socket().close(ignored);
        }
        // Lets the ended read loop finish.
        if (writerDone_ != nullptr) std::exchange(writerDone_, nullptr)->cancel();
    }

    boost::beast::websocket::stream<Stream> ws_;
    boost::asio::any_io_executor strand_;
    ProtocolType protocol_ = ProtocolType::json;
    WriteQueue queue_;
    // Writer state, on the strand.
    bool writing_ = false;
    bool writerEnded_ = false;
    bool readEnded_ = false;
    Frame single_;        // the frame being written, when it is alone
    std::string joined_;  // the frames being written, when there are several
    std::optional<Disconnect> closeAfter_;
    boost::asio::steady_timer* writerDone_ = nullptr;  // set while the ended read loop waits
};

}  // namespace detail

// Serves one WebSocket connection: upgrades it and runs it on its own until
// either side closes. The request is the upgrade request already read from
// the stream. The returned awaitable completes at once: the caller's
// coroutine frames (the HTTP server's request loop and handler, with their
// parser and buffers) are not kept for the life of the connection.
//
// Not a coroutine itself: the stream goes into the WebSocket stream here,
// once. Moving a Beast tcp_stream allocates a new implementation and leaves
// the old one behind, which in a suspended coroutine frame would stay for as
// long as the connection lasts. A WebSocket stream moves for free.
template <class Stream, class Body, class Allocator>
boost::asio::awaitable<void> ServeWebSocket(
    Node& node, Stream stream, boost::beast::http::request<Body, boost::beast::http::basic_fields<Allocator>> request,
    WebSocketOptions options = {}) {
    boost::beast::websocket::stream<Stream> ws(std::move(stream));
    auto executor = detail::SerialExecutor(ws.get_executor());
    auto connection = std::make_shared<detail::WebSocketConnection<Stream>>(std::move(ws), executor,
                                                                            node.Options().clientQueueMaxSize);
    boost::asio::co_spawn(executor,
                          detail::WebSocketConnection<Stream>::Serve(std::move(connection), node, std::move(request),
                                                                     std::move(options)),
                          boost::asio::detached);
    return detail::Started();
}

}  // namespace realtime
