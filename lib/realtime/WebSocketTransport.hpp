#pragma once
// The WebSocket transport: upgrades an HTTP request and runs the connection
// of one client session over it until either side closes. Templated on the
// stream so that it serves plain TCP and TLS alike.
//
//   co_await realtime::ServeWebSocket(node, std::move(stream), std::move(request));
//
// Every origin is accepted. The framing is Protobuf when the client asks for
// the "centrifuge-protobuf" subprotocol (or cf_protocol=protobuf), JSON
// otherwise. An incoming message larger than maxMessageSize is refused: the
// connection is closed with code 1009, which the client library treats as final.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

template <class Stream>
class WebSocketConnection final : public Transport, public std::enable_shared_from_this<WebSocketConnection<Stream>> {
public:
    WebSocketConnection(boost::beast::websocket::stream<Stream> ws, boost::asio::any_io_executor strand,
                        ProtocolType protocol, size_t queueMaxSize)
        : ws_(std::move(ws)),
          strand_(std::move(strand)),
          protocol_(protocol),
          queue_(queueMaxSize),
          wake_(strand_),
          writerDone_(strand_) {}

    std::string_view Name() const override { return kTransportWebSocket; }
    ProtocolType Protocol() const override { return protocol_; }
    bool Emulation() const override { return false; }

    WriteStatus Write(Frame frame) override {
        bool wake = false;
        const WriteStatus status = queue_.Push(std::move(frame), wake);
        if (wake) notifyWriter();
        return status;
    }

    void Close(const Disconnect& disconnect, bool flush) override {
        bool wake = false;
        if (queue_.RequestClose(disconnect, flush, wake) && wake) notifyWriter();
    }

    // Runs on the connection's strand until both loops have ended.
    boost::asio::awaitable<void> Run(Node& node, const WebSocketOptions& options) {
        auto self = this->shared_from_this();
        auto client = node.NewClient(self);
        if (!client) {
            boost::system::error_code ec;
            co_await ws_.async_close(boost::beast::websocket::close_reason(boost::beast::websocket::close_code::going_away, "shutdown"),
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            co_return;
        }
        boost::asio::co_spawn(strand_, writeLoop(), boost::asio::detached);

        Disconnect ended = DisconnectConnectionClosed();
        boost::beast::flat_buffer buffer;
        buffer.reserve(options.readBufferSize);
        for (;;) {
            boost::system::error_code ec;
            co_await ws_.async_read(buffer, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (ec) {
                if (ec == boost::beast::websocket::error::message_too_big) ended = DisconnectMessageSizeLimit();
                break;
            }
            client->HandleMessage(boost::beast::buffers_to_string(buffer.data()));
            buffer.consume(buffer.size());
            // A large message does not keep its memory for the rest of the connection.
            if (buffer.capacity() > 64 * 1024) buffer.shrink_to_fit();
        }
        client->TransportClosed(ended);
        queue_.Stop();
        wake_.Notify();
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(ws_).socket().close(ignored);
        if (!writerFinished_) co_await writerDone_.Wait();
    }

private:
    void notifyWriter() {
        auto self = this->shared_from_this();
        boost::asio::post(strand_, [self] { self->wake_.Notify(); });
    }

    boost::asio::awaitable<void> writeLoop() {
        auto self = this->shared_from_this();
        for (;;) {
            auto batch = queue_.Take();
            if (batch.frames.empty() && !batch.close) {
                if (queue_.Closing()) break;
                co_await wake_.Wait();
                continue;
            }
            boost::system::error_code ec;
            if (!batch.frames.empty()) {
                ws_.binary(protocol_ == ProtocolType::protobuf);
                if (batch.frames.size() == 1) {
                    co_await ws_.async_write(boost::asio::buffer(*batch.frames.front()),
                                             boost::asio::redirect_error(boost::asio::use_awaitable, ec));
                } else {
                    std::string joined = WriteBufferPool::Instance().Acquire();
                    JoinFrames(batch.frames, batch.bytes, joined);
                    co_await ws_.async_write(boost::asio::buffer(joined),
                                             boost::asio::redirect_error(boost::asio::use_awaitable, ec));
                    WriteBufferPool::Instance().Release(std::move(joined));
                }
                if (ec) break;
            }
            if (batch.close) {
                // Terminal codes tell the client library not to reconnect.
                boost::beast::websocket::close_reason reason(static_cast<uint16_t>(batch.close->code));
                reason.reason = batch.close->reason;
                co_await ws_.async_close(reason, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
                break;
            }
        }
        if (!queue_.Closing()) {
            // The write failed: end the read loop too.
            boost::system::error_code ignored;
            boost::beast::get_lowest_layer(ws_).socket().close(ignored);
        }
        writerFinished_ = true;
        writerDone_.Notify();
    }

    boost::beast::websocket::stream<Stream> ws_;
    boost::asio::any_io_executor strand_;
    ProtocolType protocol_;
    WriteQueue queue_;
    Signal wake_;
    Signal writerDone_;
    bool writerFinished_ = false;
};

template <class Stream, class Body, class Allocator>
boost::asio::awaitable<void> RunWebSocket(
    Node& node, Stream stream, boost::beast::http::request<Body, boost::beast::http::basic_fields<Allocator>> request,
    WebSocketOptions options) {
    namespace websocket = boost::beast::websocket;
    auto strand = co_await boost::asio::this_coro::executor;
    const auto negotiation = NegotiateWebSocket(request.target(), request[boost::beast::http::field::sec_websocket_protocol]);

    websocket::stream<Stream> ws(std::move(stream));
    boost::beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(boost::beast::role_type::server));
    ws.set_option(websocket::stream_base::decorator([subprotocol = negotiation.subprotocol](websocket::response_type& res) {
        if (!subprotocol.empty()) res.set(boost::beast::http::field::sec_websocket_protocol, subprotocol);
    }));
    ws.read_message_max(options.maxMessageSize);
    ws.auto_fragment(false);

    boost::system::error_code ec;
    co_await ws.async_accept(request, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;

    auto connection = std::make_shared<WebSocketConnection<Stream>>(std::move(ws), strand, negotiation.protocol,
                                                                    node.Options().clientQueueMaxSize);
    co_await connection->Run(node, options);
}

}  // namespace detail

// Serves one WebSocket connection; returns when it has ended. The request is
// the upgrade request already read from the stream.
template <class Stream, class Body, class Allocator>
boost::asio::awaitable<void> ServeWebSocket(
    Node& node, Stream stream, boost::beast::http::request<Body, boost::beast::http::basic_fields<Allocator>> request,
    WebSocketOptions options = {}) {
    // Reads and writes of the connection run concurrently: one strand keeps
    // them from running at the same time, whatever executor the stream has.
    auto strand = boost::asio::make_strand(stream.get_executor());
    co_await boost::asio::co_spawn(
        strand, detail::RunWebSocket(node, std::move(stream), std::move(request), std::move(options)),
        boost::asio::use_awaitable);
}

}  // namespace realtime
