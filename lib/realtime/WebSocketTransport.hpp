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
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "lib/realtime/Node.hpp"
#include "lib/realtime/StreamSupport.hpp"
#include "lib/realtime/TransportOptions.hpp"
#include "lib/realtime/WebSocketFrames.hpp"
#include "lib/realtime/WriteQueue.hpp"

namespace realtime {

namespace detail {

// Which framing a WebSocket upgrade asks for, and the subprotocol to confirm.
struct WebSocketNegotiation {
    ProtocolType protocol = ProtocolType::json;
    std::string subprotocol;  // empty: none confirmed
};
WebSocketNegotiation NegotiateWebSocket(std::string_view target,
                                        std::string_view requestedSubprotocols);

// The executor both halves of a connection run on; they must not run at the
// same time. The HTTP server already runs every connection on a strand of its
// own: a second strand around it would only add a lock and a queue to every
// completion of the connection. (The type is compared: any_executor's
// target<T>() casts without checking.)
template <class Executor>
boost::asio::any_io_executor SerialExecutor(const Executor& executor) {
    if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) {
        if (executor && executor.target_type() ==
                            typeid(boost::asio::strand<boost::asio::io_context::executor_type>))
            return executor;
    }
    return boost::asio::make_strand(executor);
}

// What ServeWebSocket hands back: the connection runs on its own by then.
inline boost::asio::awaitable<void> Started() {
    co_return;
}

// One WebSocket connection. Beast performs the upgrade; after it the
// connection speaks the frames itself, so that a frame can go out from the
// thread that produced it: on plain TCP, a frame pushed while the writer
// sleeps and nothing waits is handed to the socket at once with one
// non-blocking send, without a hop to the connection's strand. What does not
// fit, and everything that queues up meanwhile, goes through the writer on
// the strand.
//
// Everything else runs on strand_: the read loop (the Serve coroutine) and
// the writer, a chain of completion handlers guarded by writing_ that writes
// what is queued, the control frames the reader asks for, and the close.
// WriteQueue hands the writer role to one party at a time: the sleeping
// writer's first waker, or a direct write.
template <class Stream>
class WebSocketConnection final : public Transport,
                                  public std::enable_shared_from_this<WebSocketConnection<Stream>> {
  public:
    WebSocketConnection(boost::beast::websocket::stream<Stream> ws,
                        boost::asio::any_io_executor strand, size_t queueMaxSize)
        : ws_(std::move(ws)), strand_(std::move(strand)), queue_(queueMaxSize) {}

    std::string_view Name() const override { return kTransportWebSocket; }
    ProtocolType Protocol() const override { return protocol_; }
    bool Emulation() const override { return false; }

    WriteStatus Write(Frame frame) override {
        bool wake = false;
        WriteStatus status;
        if constexpr (kDirect) {
            if (queue_.PushOrClaim(frame, status, wake)) {
                writeDirect(*frame);
                return status;
            }
        } else {
            status = queue_.Push(std::move(frame), wake);
        }
        if (wake) notifyWriter();
        return status;
    }

    WriteStatus WriteGathered(Frame frame) override {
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

    void ResumeReading() override {
        boost::asio::post(strand_, [self = this->shared_from_this()] { self->wakeReader(); });
    }

    // The whole life of the connection, on its strand: the upgrade, then the
    // read loop; ends once the writer has ended too. Its one frame is all the
    // coroutine state an idle connection keeps.
    template <class Body, class Allocator>
    static boost::asio::awaitable<void> Serve(
        std::shared_ptr<WebSocketConnection> self, Node& node,
        boost::beast::http::request<Body, boost::beast::http::basic_fields<Allocator>> request,
        WebSocketOptions options) {
        const bool accepted = co_await self->accept(request);
        // The frame lasts as long as the connection; the upgrade request's
        // header fields are not needed any more.
        { auto done = std::move(request); }
        if (accepted) co_await self->run(node, options);
    }

  private:
    // Plain TCP can be written from any thread with a non-blocking send; a
    // TLS stream keeps state that only its strand may touch.
    static constexpr bool kDirect = std::is_same_v<Stream, boost::beast::tcp_stream>;
    // How long a closing connection waits for the peer's side of the close.
    static constexpr auto kCloseTimeout = std::chrono::seconds(5);

    Stream& stream() { return ws_.next_layer(); }
    auto& socket() { return boost::beast::get_lowest_layer(ws_).socket(); }

    websocket::Opcode dataOpcode() const {
        return protocol_ == ProtocolType::protobuf ? websocket::Opcode::binary
                                                   : websocket::Opcode::text;
    }

    template <class Body, class Allocator>
    boost::asio::awaitable<bool> accept(
        const boost::beast::http::request<Body, boost::beast::http::basic_fields<Allocator>>&
            request) {
        namespace bws = boost::beast::websocket;
        const auto negotiation = NegotiateWebSocket(
            request.target(), request[boost::beast::http::field::sec_websocket_protocol]);
        protocol_ = negotiation.protocol;
        boost::beast::get_lowest_layer(ws_).expires_never();
        // Beast only does the upgrade: no idle timer of its own may write a
        // ping once the frames are ours. The hub pings at its own level.
        bws::stream_base::timeout timeout{};
        timeout.handshake_timeout = std::chrono::seconds(30);
        timeout.idle_timeout = bws::stream_base::none();
        timeout.keep_alive_pings = false;
        ws_.set_option(timeout);
        ws_.set_option(bws::stream_base::decorator(
            [subprotocol = negotiation.subprotocol](bws::response_type& res) {
                if (!subprotocol.empty())
                    res.set(boost::beast::http::field::sec_websocket_protocol, subprotocol);
            }));
        boost::system::error_code ec;
        co_await ws_.async_accept(request,
                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        co_return !ec;
    }

    boost::asio::awaitable<void> run(Node& node, const WebSocketOptions& options) {
        auto client = node.NewClient(this->shared_from_this());
        if (!client) {
            bool wake = false;
            queue_.RequestClose(Disconnect{1001, "shutdown"}, false, wake);
            writeNext();
            co_await waitForWriter();
            readEnded_ = true;
            closeSocket();
            co_return;
        }
        if constexpr (kDirect) fd_ = socket().native_handle();
        // Takes what is queued already and puts the queue to sleep: from now
        // on a push wakes the writer or writes directly.
        writeNext();

        using Kind = websocket::FrameReader::Kind;
        Disconnect ended = DisconnectConnectionClosed();
        websocket::FrameReader reader(options.maxMessageSize);
        bool closing = false;  // this side has asked for the close
        bool broken = false;   // the peer broke the protocol: its bytes are only dropped
        bool done = false;
        while (!done) {
            boost::system::error_code ec;
            if (broken) {
                // On the heap: the coroutine frame is kept by every connection.
                std::vector<char> scratch(4096);
                co_await stream().async_read_some(
                    boost::asio::buffer(scratch),
                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
                if (ec) break;
                continue;
            }
            // At most readBufferSize per read while no message is under way;
            // the buffer is released between messages, so an idle connection
            // keeps only the room of its pending read.
            const size_t room = reader.Idle() ? options.readBufferSize
                                              : std::max<size_t>(options.readBufferSize, 16384);
            auto buffer = boost::asio::buffer(reader.Prepare(room), room);
            const size_t n = co_await stream().async_read_some(
                buffer, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            reader.Commit(ec ? 0 : n);
            if (ec) break;
            for (auto event = reader.Next(); !done && event.kind != Kind::needMore;
                 event = reader.Next()) {
                closing = closing || queue_.Closing();
                if (event.kind == Kind::message && !closing) {
                    client->HandleMessage(std::move(event.payload));
                } else if (event.kind == Kind::ping && !closing) {
                    sendControl(websocket::ControlFrame(websocket::Opcode::pong, event.payload));
                } else if (event.kind == Kind::close) {
                    // The peer's close is answered with the same code, unless
                    // it answers a close of ours.
                    if (!closing) requestClose(Disconnect{event.code, {}});
                    co_await waitForWriter();
                    done = true;
                } else if (event.kind == Kind::error) {
                    if (event.code == websocket::kCloseTooBig) ended = DisconnectMessageSizeLimit();
                    requestClose(Disconnect{event.code, {}});
                    // What the peer still sends is read and dropped until it
                    // goes, so that it reads the close frame rather than a reset.
                    closing = broken = true;
                }
            }
            reader.Release();
            // Backpressure: while the session has not handled what came so far
            // beyond its bound, nothing more is read. A client sending faster
            // than its messages are handled then waits in its own socket
            // buffers, not in this process's memory.
            if (!broken && client->Backlogged()) co_await waitForSession(*client);
        }
        client->TransportClosed(ended);
        queue_.Stop();
        readEnded_ = true;
        closeSocket();
        // A write in flight completes now (with an error, the socket being
        // closed); the connection has ended when it has.
        if (writing_) co_await waitForWriter();
    }

    // Waits until the session's backlog is within its bound again (or the
    // socket is closed). On the strand: ResumeReading's wake-up cannot come
    // between the check and the wait.
    boost::asio::awaitable<void> waitForSession(Client& client) {
        boost::asio::steady_timer resumed(strand_);
        readPaused_ = &resumed;
        while (!socketClosed_ && client.Backlogged()) {
            resumed.expires_at(std::chrono::steady_clock::time_point::max());
            boost::system::error_code ec;
            co_await resumed.async_wait(
                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
        readPaused_ = nullptr;
    }

    void wakeReader() {
        if (readPaused_ != nullptr) readPaused_->cancel();
    }

    // Waits until the writer has ended, at most kCloseTimeout.
    boost::asio::awaitable<void> waitForWriter() {
        if (writerEnded_) co_return;
        boost::asio::steady_timer done(strand_, kCloseTimeout);
        writerDone_ = &done;
        boost::system::error_code ec;
        co_await done.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        writerDone_ = nullptr;
    }

    void notifyWriter() {
        boost::asio::post(strand_, [self = this->shared_from_this()] { self->writeNext(); });
    }

    // On the strand: a close asked for by the reader.
    void requestClose(const Disconnect& close) {
        bool wake = false;
        if (queue_.RequestClose(close, false, wake) && wake) writeNext();
    }

    // On the strand: a control frame to go out before the next queued frames.
    void sendControl(std::string frame) {
        control_.append(frame);
        bool wake = false;
        queue_.Nudge(wake);
        if (wake) writeNext();
    }

    // From any thread, holding the writer role (plain TCP only).
    void writeDirect(const std::string& payload) {
        uint8_t header[websocket::kMaxHeaderSize];
        const size_t headerSize = websocket::EncodeHeader(dataOpcode(), payload.size(), header);
        iovec parts[2] = {{header, headerSize},
                          {const_cast<char*>(payload.data()), payload.size()}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        ssize_t sent;
        do {
            sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (sent < 0 && errno == EINTR);
        const size_t total = headerSize + payload.size();
        if (sent >= 0 && static_cast<size_t>(sent) == total) {
            if (queue_.EndDirect(false)) notifyWriter();
            return;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            directFailed_ = true;
        } else {
            // The socket took part of the frame: the writer sends the rest
            // before anything else.
            const size_t done = sent < 0 ? 0 : static_cast<size_t>(sent);
            if (done < headerSize)
                remainder_.assign(reinterpret_cast<const char*>(header) + done, headerSize - done);
            remainder_.append(payload, done > headerSize ? done - headerSize : 0);
        }
        queue_.EndDirect(true);
        notifyWriter();
    }

    // The writer: one write at a time of everything queued, then the next,
    // until the queue is empty and asleep. A chain of completion handlers
    // rather than a coroutine waiting for work: an idle connection keeps no
    // writer state, and a wake-up costs one post.
    void writeNext() {
        if (writing_ || writerEnded_) return;
        if (readEnded_ || directFailed_) {
            // The socket is closed, or a direct write found it broken:
            // nothing more goes out; a close still queued is dropped.
            endWriter();
            return;
        }
        auto batch = queue_.Take();
        if (batch.frames.empty() && control_.empty() && remainder_.empty()) {
            if (batch.close) writeClose(*batch.close);
            return;
        }
        buffers_.clear();
        if (!remainder_.empty()) {
            inFlight_ = std::move(remainder_);
            remainder_.clear();
            buffers_.emplace_back(inFlight_.data(), inFlight_.size());
        }
        if (!control_.empty()) {
            controlInFlight_ = std::move(control_);
            control_.clear();
            buffers_.emplace_back(controlInFlight_.data(), controlInFlight_.size());
        }
        if (batch.frames.size() == 1) {
            const std::string& payload = *batch.frames.front();
            const size_t headerSize =
                websocket::EncodeHeader(dataOpcode(), payload.size(), header_.data());
            buffers_.emplace_back(header_.data(), headerSize);
            buffers_.emplace_back(payload.data(), payload.size());
        } else if (!batch.frames.empty()) {
            // Many small frames: one buffer, so that one system call takes them
            // all (a gathering write stops at 64 pieces).
            joined_ = WriteBufferPool::Instance().Acquire();
            joined_.reserve(batch.bytes + batch.frames.size() * websocket::kMaxHeaderSize);
            for (const auto& frame : batch.frames) {
                uint8_t header[websocket::kMaxHeaderSize];
                const size_t headerSize =
                    websocket::EncodeHeader(dataOpcode(), frame->size(), header);
                joined_.append(reinterpret_cast<const char*>(header), headerSize);
                joined_.append(*frame);
            }
            buffers_.emplace_back(joined_.data(), joined_.size());
            batch.frames.clear();
        }
        frames_ = std::move(batch.frames);
        closeAfter_ = std::move(batch.close);
        writing_ = true;
        boost::asio::async_write(
            stream(), buffers_,
            boost::asio::bind_executor(
                strand_, [self = this->shared_from_this()](boost::system::error_code ec, size_t) {
                    self->written(ec);
                }));
    }

    void written(boost::system::error_code ec) {
        writing_ = false;
        frames_.clear();
        inFlight_.clear();
        controlInFlight_.clear();
        if (joined_.capacity() > 0)
            WriteBufferPool::Instance().Release(std::exchange(joined_, std::string()));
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

    // The close frame ends what this side sends. Terminal codes tell the
    // client library not to reconnect.
    void writeClose(const Disconnect& close) {
        inFlight_ = websocket::CloseFrame(static_cast<uint16_t>(close.code), close.reason);
        writing_ = true;
        boost::asio::async_write(
            stream(), boost::asio::buffer(inFlight_),
            boost::asio::bind_executor(
                strand_, [self = this->shared_from_this()](boost::system::error_code ec, size_t) {
                    self->writing_ = false;
                    self->inFlight_.clear();
                    if (!ec) self->closeSent();
                    self->endWriter();
                }));
    }

    // After the close frame: the peer answers with its own close and ends
    // the connection; the read loop sees that. A peer that does not is cut
    // off after kCloseTimeout.
    void closeSent() {
        if constexpr (kDirect) {
            boost::system::error_code ignored;
            socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        }
        auto timer = std::make_shared<boost::asio::steady_timer>(strand_, kCloseTimeout);
        timer->async_wait([self = this->shared_from_this(), timer](boost::system::error_code) {
            if (!self->readEnded_) self->closeSocket();
        });
    }

    void endWriter() {
        writerEnded_ = true;
        if (!queue_.Closing()) {
            // The write failed: end the read loop too.
            closeSocket();
        }
        // Lets a waiting read loop go on.
        if (writerDone_ != nullptr) std::exchange(writerDone_, nullptr)->cancel();
    }

    void closeSocket() {
        boost::system::error_code ignored;
        socket().close(ignored);
        socketClosed_ = true;
        wakeReader();
    }

    boost::beast::websocket::stream<Stream> ws_;
    boost::asio::any_io_executor strand_;
    ProtocolType protocol_ = ProtocolType::json;
    WriteQueue queue_;
    int fd_ = -1;  // the socket, for direct writes
    // Left by a direct write for the writer; handed over through the queue.
    std::string remainder_;
    bool directFailed_ = false;
    // Writer state, on the strand.
    bool writing_ = false;
    bool writerEnded_ = false;
    bool readEnded_ = false;
    std::string control_;                                      // pongs waiting to be written
    std::vector<Frame> frames_;                                // the frame being written alone
    std::array<uint8_t, websocket::kMaxHeaderSize> header_{};  // of a frame written alone
    std::string joined_;                                       // frames written together
    std::vector<boost::asio::const_buffer> buffers_;           // at most four pieces
    std::string inFlight_;         // remainder or close frame being written
    std::string controlInFlight_;  // control frames being written
    std::optional<Disconnect> closeAfter_;
    boost::asio::steady_timer* writerDone_ =
        nullptr;  // set while the read loop waits for the writer
    boost::asio::steady_timer* readPaused_ =
        nullptr;  // set while the read loop waits for the session
    bool socketClosed_ = false;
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
    Node& node, Stream stream,
    boost::beast::http::request<Body, boost::beast::http::basic_fields<Allocator>> request,
    WebSocketOptions options = {}) {
    boost::beast::websocket::stream<Stream> ws(std::move(stream));
    auto executor = detail::SerialExecutor(ws.get_executor());
    auto connection = std::make_shared<detail::WebSocketConnection<Stream>>(
        std::move(ws), executor, node.Options().clientQueueMaxSize);
    boost::asio::co_spawn(executor,
                          detail::WebSocketConnection<Stream>::Serve(
                              std::move(connection), node, std::move(request), std::move(options)),
                          boost::asio::detached);
    return detail::Started();
}

}  // namespace realtime
