/*
 * Speaks the hub protocol over one WebSocket. Commands get an id, are encoded into a pending
 * buffer and leave together in one message; the handler for each id waits in a map. Incoming
 * messages are cut into frames, decoded and routed by id or push kind to a handler or a general
 * callback. Whatever ends the connection passes through fail(), which settles the handlers still
 * waiting before it reports the close.
 */
#include "bench/common/HubClient.hpp"

#include <boost/asio/post.hpp>

namespace hubclient {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kProtobufSubprotocol = "centrifuge-protobuf";

}  // namespace

std::shared_ptr<HubClient> HubClient::Create(Executor executor, HubClientOptions options) {
    return std::shared_ptr<HubClient>(new HubClient(std::move(executor), std::move(options)));
}

HubClient::HubClient(Executor executor, HubClientOptions options)
    : executor_(executor), options_(std::move(options)) {
    // The options are copied, not moved, because Start() still needs options_.connect.
    ws_ =
        WsClient::Create(executor_, WsClientOptions{options_.server, options_.host, options_.target,
                                                    std::string(kProtobufSubprotocol)});
}

void HubClient::Start(ConnectHandler connected) {
    connectHandler_ = std::move(connected);
    // The callbacks hold the client weakly: the WebSocket belongs to it.
    std::weak_ptr<HubClient> weak = shared_from_this();
    ws_->onMessage = [weak](std::string_view message) {
        if (auto self = weak.lock()) self->handleMessage(message);
    };
    ws_->onClosed = [weak](boost::system::error_code ec, uint16_t code, std::string_view reason) {
        if (auto self = weak.lock()) self->fail(ec, code, reason);
    };
    // This callback holds the client strongly, so it lives until the handshake has succeeded or
    // failed even if the caller drops it.
    ws_->Start([self = shared_from_this()](boost::system::error_code ec) {
        if (ec) return;  // onClosed reports it
        self->connectId_ = ++self->nextId_;
        AppendConnect(self->pending_, self->connectId_, self->options_.connect);
        self->flush();
    });
}

uint32_t HubClient::remember(ReplyHandler done) {
    // Counting up first makes 1 the lowest id; 0 marks messages that answer no command. Without a
    // handler nothing is stored, and the reply ends up in onReply.
    const uint32_t id = ++nextId_;
    if (done) handlers_.emplace(id, std::move(done));
    return id;
}

uint32_t HubClient::Subscribe(std::string_view channel, ReplyHandler done) {
    const uint32_t id = remember(std::move(done));
    AppendSubscribe(pending_, id, channel);
    flushSoon();
    return id;
}

uint32_t HubClient::Unsubscribe(std::string_view channel, ReplyHandler done) {
    const uint32_t id = remember(std::move(done));
    AppendUnsubscribe(pending_, id, channel);
    flushSoon();
    return id;
}

uint32_t HubClient::Publish(std::string_view channel, std::string_view data, ReplyHandler done) {
    const uint32_t id = remember(std::move(done));
    AppendPublish(pending_, id, channel, data);
    flushSoon();
    return id;
}

void HubClient::Send(std::string_view data) {
    AppendSend(pending_, data);
    flushSoon();
}

void HubClient::Close() {
    if (!closed_) ws_->Close();
}

// Commands issued before control returns to the io_context share a message.
void HubClient::flushSoon() {
    // One posted flush serves all commands issued before it runs: a Subscribe followed by a
    // Publish in the same callback post once and share a message.
    if (flushPosted_ || closed_) return;
    flushPosted_ = true;
    asio::post(executor_, [self = shared_from_this()] {
        self->flushPosted_ = false;
        self->flush();
    });
}

void HubClient::flush() {
    // Before the upgrade is done the commands stay in pending_, and the flush in Start() sends
    // them.
    if (pending_.empty() || closed_ || !ws_->Open()) return;
    ws_->Write(pending_);
    pending_.clear();
}

void HubClient::handleMessage(std::string_view message) {
    std::string_view frame;
    bool ok = true;
    ReplyView reply;
    while (NextFrame(message, frame, ok)) {
        if (!DecodeReply(frame, reply)) {
            ok = false;
            break;
        }
        handleReply(reply);
        // A callback may have ended the connection, and then the remaining frames are dropped.
        if (closed_) return;
    }
    // A reply the client cannot read ends the connection, as the browser library does.
    if (!ok) ws_->Close(1002);
}

void HubClient::handleReply(const ReplyView& reply) {
    if (reply.Ping()) {
        ++pingsAnswered_;
        AppendPong(pending_);
        // The pong goes out at once, together with any commands already waiting.
        flush();
        return;
    }
    if (reply.id != 0) {
        // The connect reply has its own handler, outside the map, and is recognised by its id. A
        // refusal leaves connected_ false but still reaches that handler.
        if (reply.id == connectId_ && !connected_) {
            connected_ = reply.errorCode == 0;
            if (connected_) clientId_ = std::string(reply.clientId);
            if (auto done = std::move(connectHandler_)) done({}, reply);
            return;
        }
        if (auto it = handlers_.find(reply.id); it != handlers_.end()) {
            // The entry is taken out before the call, because the handler may issue a command and
            // so change the map.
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

void HubClient::fail(boost::system::error_code ec, uint16_t closeCode, std::string_view reason) {
    if (closed_) return;
    // Set before the callbacks run, so a command issued from one of them posts no flush.
    closed_ = true;
    connected_ = false;
    // The connect handler tells failure by ec, so a close without an error still needs one.
    if (!ec) ec = asio::error::eof;
    if (auto done = std::move(connectHandler_)) done(ec, ReplyView{});
    // Iterating over a local map keeps the loop valid if a handler adds an entry to handlers_.
    auto unanswered = std::move(handlers_);
    handlers_.clear();
    for (auto& [id, handler] : unanswered) {
        ReplyView lost;
        lost.id = id;
        lost.errorCode = kErrorConnectionLost;
        lost.errorMessage = "connection lost";
        handler(lost);
    }
    if (onClosed) onClosed(ec, closeCode, reason);
}

}  // namespace hubclient
