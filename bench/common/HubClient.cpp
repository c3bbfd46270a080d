#include "bench/common/HubClient.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

namespace hubclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr std::string_view kProtobufSubprotocol = "centrifuge-protobuf";

}  // namespace

std::shared_ptr<HubClient> HubClient::Create(Executor executor, HubClientOptions options) {
    return std::shared_ptr<HubClient>(new HubClient(std::move(executor), std::move(options)));
}

HubClient::HubClient(Executor executor, HubClientOptions options)
    : executor_(executor), options_(std::move(options)), ws_(executor) {
    buffer_.reserve(options_.readBufferSize);
}

void HubClient::Start(ConnectHandler connected) {
    connectHandler_ = std::move(connected);
    auto self = shared_from_this();
    ws_.next_layer().async_connect(options_.server, [self](boost::system::error_code ec) {
        if (ec) return self->fail(ec);
        self->ws_.next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
        self->ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        self->ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(beast::http::field::sec_websocket_protocol, kProtobufSubprotocol);
        }));
        self->ws_.binary(true);
        auto response = std::make_shared<websocket::response_type>();
        self->ws_.async_handshake(
            *response, self->options_.host, self->options_.target,
            [self, response](boost::system::error_code ec) {
                if (ec) return self->fail(ec);
                // Without the subprotocol the server would speak JSON.
                if ((*response)[beast::http::field::sec_websocket_protocol] != kProtobufSubprotocol)
                    return self->fail(websocket::error::upgrade_declined);
                self->connectId_ = ++self->nextId_;
                AppendConnect(self->pending_, self->connectId_, self->options_.connect);
                self->flush();
                self->readNext();
            });
    });
}

uint32_t HubClient::remember(ReplyHandler done) {
    const uint32_t id = ++nextId_;
    if (done) handlers_.emplace(id, std::move(done));
    return id;
}

uint32_t HubClient::Subscribe(std::string_view channel, ReplyHandler done) {
    const uint32_t id = remember(std::move(done));
    AppendSubscribe(pending_, id, channel);
    flush();
    return id;
}

uint32_t HubClient::Unsubscribe(std::string_view channel, ReplyHandler done) {
    const uint32_t id = remember(std::move(done));
    AppendUnsubscribe(pending_, id, channel);
    flush();
    return id;
}

uint32_t HubClient::Publish(std::string_view channel, std::string_view data, ReplyHandler done) {
    const uint32_t id = remember(std::move(done));
    AppendPublish(pending_, id, channel, data);
    flush();
    return id;
}

void HubClient::Send(std::string_view data) {
    AppendSend(pending_, data);
    flush();
}

void HubClient::Close() {
    if (closed_) return;
    auto self = shared_from_this();
    ws_.async_close(websocket::close_code::normal, [self](boost::system::error_code) {});
}

void HubClient::flush() {
    if (writeInFlight_ || pending_.empty() || closed_) return;
    writeInFlight_ = true;
    writing_.swap(pending_);
    auto self = shared_from_this();
    ws_.async_write(asio::buffer(writing_), [self](boost::system::error_code ec, size_t) {
        self->writeInFlight_ = false;
        self->writing_.clear();  // keeps its capacity for the next message
        if (ec) return self->fail(ec);
        self->flush();
    });
}

void HubClient::readNext() {
    auto self = shared_from_this();
    ws_.async_read(buffer_, [self](boost::system::error_code ec, size_t) {
        if (ec) return self->fail(ec);
        self->handleMessage();
        self->buffer_.consume(self->buffer_.size());
        if (!self->closed_) self->readNext();
    });
}

void HubClient::handleMessage() {
    const auto data = buffer_.cdata();
    std::string_view message(static_cast<const char*>(data.data()), data.size());
    std::string_view frame;
    bool ok = true;
    ReplyView reply;
    while (NextFrame(message, frame, ok)) {
        if (!DecodeReply(frame, reply)) {
            ok = false;
            break;
        }
        handleReply(reply);
        if (closed_) return;
    }
    if (!ok) fail(boost::system::errc::make_error_code(boost::system::errc::bad_message));
}

void HubClient::handleReply(const ReplyView& reply) {
    if (reply.Ping()) {
        AppendPong(pending_);
        flush();
        return;
    }
    if (reply.id != 0) {
        if (reply.id == connectId_ && !connected_) {
            connected_ = reply.errorCode == 0;
            if (connected_) clientId_ = std::string(reply.clientId);
            if (auto done = std::move(connectHandler_)) done({}, reply);
            return;
        }
        if (auto it = handlers_.find(reply.id); it != handlers_.end()) {
            auto done = std::move(it->second);
            handlers_.erase(it);
            done(reply);
            return;
        }
    } else if (reply.push == PushKind::publication && onPublication) {
        onPublication(reply.channel, reply.data);
        return;
    }
    if (onReply) onReply(reply);
}

void HubClient::fail(boost::system::error_code ec) {
    if (closed_) return;
    closed_ = true;
    connected_ = false;
    const auto& reason = ws_.reason();
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);
    if (auto done = std::move(connectHandler_)) done(ec, ReplyView{});
    auto unanswered = std::move(handlers_);
    handlers_.clear();
    for (auto& [id, handler] : unanswered) {
        ReplyView lost;
        lost.id = id;
        lost.errorCode = kErrorConnectionLost;
        lost.errorMessage = "connection lost";
        handler(lost);
    }
    if (onClosed) onClosed(ec, static_cast<uint16_t>(reason.code), std::string_view(reason.reason));
}

}  // namespace hubclient
