#pragma once
// The HTTP-streaming transport: the client POSTs its connect command and
// reads the replies from the streamed (chunked) response for as long as the
// session lasts. Its later commands arrive through the emulation endpoint
// (Emulation.hpp). Templated on the stream so that it serves plain TCP and
// TLS alike.
//
//   bool keepAlive = co_await realtime::ServeHttpStream(node, stream, request);
//
// The framing is Protobuf when the request body is application/octet-stream
// (or cf_protocol=protobuf), JSON otherwise.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "lib/realtime/Cors.hpp"
#include "lib/realtime/Node.hpp"
#include "lib/realtime/StreamSupport.hpp"
#include "lib/realtime/TransportOptions.hpp"
#include "lib/realtime/WriteQueue.hpp"

namespace realtime {

namespace detail {

ProtocolType NegotiateHttpStream(std::string_view target, std::string_view contentType);
std::string_view QueryParameter(std::string_view target, std::string_view name);

template <class Stream>
class HttpStreamConnection final
    : public Transport,
      public std::enable_shared_from_this<HttpStreamConnection<Stream>> {
  public:
    HttpStreamConnection(Stream& stream, boost::asio::any_io_executor strand, ProtocolType protocol,
                         size_t queueMaxSize)
        : stream_(stream),
          strand_(std::move(strand)),
          protocol_(protocol),
          queue_(queueMaxSize),
          wake_(strand_),
          writerDone_(strand_) {}

    std::string_view Name() const override { return kTransportHttpStream; }
    ProtocolType Protocol() const override { return protocol_; }
    bool Emulation() const override { return true; }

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

    template <class Fields>
    boost::asio::awaitable<void> Run(Node& node, const Fields& requestFields, unsigned version,
                                     std::string body, bool cors) {
        namespace http = boost::beast::http;
        auto self = this->shared_from_this();
        http::response<http::empty_body> response{http::status::ok, version};
        response.set(http::field::content_type, protocol_ == ProtocolType::protobuf
                                                    ? "application/octet-stream"
                                                    : "application/json");
        response.set(http::field::cache_control,
                     "private, no-cache, no-store, must-revalidate, max-age=0");
        response.set(http::field::pragma, "no-cache");
        response.set(http::field::expires, "0");
        if (cors) ApplyCors(requestFields, response);
        response.keep_alive(false);
        response.chunked(true);
        http::response_serializer<http::empty_body> serializer{response};
        boost::system::error_code ec;
        co_await http::async_write_header(
            stream_, serializer, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec) co_return;

        auto client = node.NewClient(self);
        if (!client) co_return;
        boost::asio::co_spawn(strand_, writeLoop(), boost::asio::detached);
        client->HandleMessage(std::move(body));

        // The client sends nothing more on this connection; a read ends when it goes away.
        char scratch[256];
        for (;;) {
            co_await stream_.async_read_some(
                boost::asio::buffer(scratch),
                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (ec) break;
        }
        client->TransportClosed(DisconnectConnectionClosed());
        queue_.Stop();
        wake_.Notify();
        if (!writerFinished_) co_await writerDone_.Wait();
    }

  private:
    void notifyWriter() {
        auto self = this->shared_from_this();
        boost::asio::post(strand_, [self] { self->wake_.Notify(); });
    }

    void closeSocket() {
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(stream_).socket().close(ignored);
    }

    boost::asio::awaitable<void> writeLoop() {
        namespace http = boost::beast::http;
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
                std::string joined = WriteBufferPool::Instance().Acquire();
                JoinFrames(batch.frames, batch.bytes, joined);
                co_await boost::asio::async_write(
                    stream_, http::make_chunk(boost::asio::buffer(joined)),
                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
                WriteBufferPool::Instance().Release(std::move(joined));
                if (ec) break;
            }
            if (batch.close) {
                co_await boost::asio::async_write(
                    stream_, http::make_chunk_last(),
                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
                break;
            }
        }
        // The response has ended (or failed): closing the socket ends the read loop.
        closeSocket();
        writerFinished_ = true;
        writerDone_.Notify();
    }

    Stream& stream_;
    boost::asio::any_io_executor strand_;
    ProtocolType protocol_;
    WriteQueue queue_;
    Signal wake_;
    Signal writerDone_;
    bool writerFinished_ = false;
};

template <class Stream, class Allocator>
boost::asio::awaitable<bool> RunHttpStream(
    Node& node, Stream& stream,
    const boost::beast::http::request<boost::beast::http::string_body,
                                      boost::beast::http::basic_fields<Allocator>>& request,
    HttpStreamOptions options) {
    namespace http = boost::beast::http;
    auto strand = co_await boost::asio::this_coro::executor;
    boost::beast::get_lowest_layer(stream).expires_never();

    auto plain = [&](http::status status) -> boost::asio::awaitable<bool> {
        http::response<http::string_body> response{status, request.version()};
        if (options.cors) ApplyCors(request, response);
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        boost::system::error_code ec;
        co_await http::async_write(stream, response,
                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        co_return !ec && response.keep_alive();
    };

    if (request.method() == http::verb::options) co_return co_await plain(http::status::ok);
    if (request.method() != http::verb::post)
        co_return co_await plain(http::status::method_not_allowed);
    if (request.body().size() > options.maxRequestBodySize)
        co_return co_await plain(http::status::payload_too_large);
    if (!node.Running()) co_return co_await plain(http::status::service_unavailable);

    const ProtocolType protocol =
        NegotiateHttpStream(request.target(), request[http::field::content_type]);
    auto connection = std::make_shared<HttpStreamConnection<Stream>>(
        stream, strand, protocol, node.Options().clientQueueMaxSize);
    co_await connection->Run(node, request, request.version(), request.body(), options.cors);
    co_return false;
}

}  // namespace detail

// Serves one request to the HTTP-streaming endpoint. A POST becomes a
// session whose response streams until the session ends; preflight and
// refused requests get an ordinary response. Returns whether the connection
// may carry another request (never after a stream). The caller reads the
// request with a body limit of at least maxRequestBodySize + 1 bytes, so that
// a larger body is refused here with 413.
template <class Stream, class Allocator>
boost::asio::awaitable<bool> ServeHttpStream(
    Node& node, Stream& stream,
    const boost::beast::http::request<boost::beast::http::string_body,
                                      boost::beast::http::basic_fields<Allocator>>& request,
    HttpStreamOptions options = {}) {
    auto strand = boost::asio::make_strand(stream.get_executor());
    co_return co_await boost::asio::co_spawn(
        strand, detail::RunHttpStream(node, stream, request, options), boost::asio::use_awaitable);
}

}  // namespace realtime
