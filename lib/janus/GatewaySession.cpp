/*
 * Relays Janus API messages between one browser socket and one engine socket, checking what the
 * browser asks for on the way. Run upgrades the browser, connects to the engine, then starts
 * coroutines that read the engine, drain the two outgoing queues and, if configured, poll
 * permissions, while it reads the browser itself. Requests pass Admission before they get the API
 * secret and are queued; engine messages update admission_ and tracks_ before they are passed on.
 * Two flags end it all: goingAway_ lets queued replies out first, closed_ stops at once.
 */
#include "lib/janus/GatewaySession.hpp"

#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "lib/janus/ApiError.hpp"
#include "lib/logging/Log.hpp"

namespace janus {

namespace {

namespace websocket = beast::websocket;
constexpr const char* kSubprotocol = "janus-protocol";
// Engine events carry whole SDPs; they come from our own engine.
constexpr std::size_t kEngineMessageLimit = 4 << 20;
// The room creation request's own reply code when the room is there already.
constexpr int kRoomExists = 427;

// For "chat, janus-protocol" the first item fails, the second is trimmed of its leading space and
// matches. The comparison is exact and case-sensitive, and an empty header gives false.
bool offersSubprotocol(std::string_view header) {
    while (!header.empty()) {
        const size_t comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (item == kSubprotocol) return true;
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    return false;
}

// Lets an error reply name the session it belongs to; a missing, negative or non-numeric id gives
// nullopt rather than an exception.
std::optional<uint64_t> sessionOf(const nlohmann::json& request) {
    if (!request.is_object()) return std::nullopt;
    auto it = request.find("session_id");
    if (it == request.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
}

// An empty result covers a non-object, a missing member and a non-string alike. readEngine relies
// on this: a non-empty transaction proves the message is an object it can search.
std::string transactionOf(const nlohmann::json& message) {
    if (!message.is_object()) return {};
    auto it = message.find("transaction");
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string dump(const nlohmann::json& value) {
    // Invalid UTF-8 inside a string is replaced; the default handler would throw from within a
    // coroutine.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Whether the engine's reply to a room creation means the room can be joined.
bool roomUsable(const nlohmann::json& reply) {
    // Expects {"plugindata": {"data": {...}}} and checks the shape level by level, so an error
    // reply without plugindata simply counts as not usable.
    if (!reply.is_object()) return false;
    const auto plugindata = reply.find("plugindata");
    if (plugindata == reply.end() || !plugindata->is_object()) return false;
    const auto data = plugindata->find("data");
    if (data == plugindata->end() || !data->is_object()) return false;
    const auto created = data->find("videoroom");
    if (created != data->end() && *created == "created") return true;
    const auto code = data->find("error_code");
    // A room that exists already is as good as a new one: when two browsers ask for the same room
    // together, the one told 427 may join as well.
    return code != data->end() && code->is_number_integer() && code->get<int>() == kRoomExists;
}

std::optional<uint64_t> idOf(const nlohmann::json& message, const char* key) {
    if (!message.is_object()) return std::nullopt;
    auto it = message.find(key);
    if (it == message.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
}

// The requests that carry a publisher's offer.
bool publishesTracks(const std::string& request) {
    return request == "publish" || request == "configure" || request == "joinandconfigure";
}

}  // namespace

// The engine stream and the three timers use the browser's executor, the same one the session's
// coroutines are spawned on.
GatewaySession::GatewaySession(std::shared_ptr<const GatewayOptions> options,
                               http::PlainStream stream)
    : options_(std::move(options)),
      browser_(std::move(stream)),
      engine_(browser_.get_executor()),
      admission_(options_->tokenCheck, options_->admission),
      engineReady_(browser_.get_executor()),
      outboxReady_(browser_.get_executor()),
      roomReply_(browser_.get_executor()) {}

asio::awaitable<void> GatewaySession::Run(http::StringRequest request) {
    // Holds the session for as long as this coroutine runs; the spawned ones take their own
    // reference for the same reason.
    auto self = shared_from_this();
    beast::error_code ec;
    // Checked before the upgrade, while a plain HTTP 400 can still be sent.
    if (!websocket::is_upgrade(request) ||
        !offersSubprotocol(request[beast::http::field::sec_websocket_protocol])) {
        http::StringResponse refusal(beast::http::status::bad_request, request.version());
        refusal.set(beast::http::field::content_type, "text/plain; charset=utf-8");
        refusal.body() = "a WebSocket with the janus-protocol subprotocol is expected here\n";
        refusal.prepare_payload();
        refusal.keep_alive(false);
        co_await beast::http::async_write(browser_.next_layer(), refusal,
                                          asio::redirect_error(asio::use_awaitable, ec));
        browser_.next_layer().close();
        co_return;
    }
    // The WebSocket layer has timeouts of its own, set next; a deadline left on the TCP stream
    // would cut a healthy connection.
    beast::get_lowest_layer(browser_).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = std::chrono::seconds(120);  // janus.js sends a keepalive every 25 s
    browser_.set_option(timeouts);
    browser_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(beast::http::field::sec_websocket_protocol, kSubprotocol);
    }));
    // A larger message fails the read in readBrowser with message_too_big, which ends the session.
    browser_.read_message_max(options_->maxMessageBytes);
    co_await browser_.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    browser_.text(true);

    // Nothing is read from the browser until the engine answers, so its early requests wait in the
    // socket instead of being refused.
    if (!co_await connectEngine()) {
        LOG_WARN("media gateway: the media engine is not reachable; socket closed");
        co_await browser_.async_close(
            websocket::close_reason(websocket::close_code::try_again_later,
                                    "media engine unavailable"),
            asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }
    asio::co_spawn(
        browser_.get_executor(), [self]() { return self->readEngine(); }, asio::detached);
    asio::co_spawn(
        browser_.get_executor(), [self]() { return self->writeBrowser(); }, asio::detached);
    asio::co_spawn(
        browser_.get_executor(), [self]() { return self->writeEngine(); }, asio::detached);
    if (options_->permissions)
        asio::co_spawn(
            browser_.get_executor(), [self]() { return self->watchPermissions(); }, asio::detached);
    // The browser's reading side decides the session's life: when it returns, shutdown wakes and
    // ends the other coroutines.
    co_await readBrowser();
    shutdown();
}

// Tries again every 100 ms until the engine accepts both the connection and the handshake. The
// deadline is looked at after a try, so there is at least one, and a try begun just before it may
// run past it.
asio::awaitable<bool> GatewaySession::connectEngine() {
    const auto deadline = std::chrono::steady_clock::now() + options_->enginePatience;
    asio::steady_timer pause(browser_.get_executor());
    for (;;) {
        // Asked afresh on each try because the engine gets a new port whenever it is restarted; 0
        // means it is not running, and the try is skipped.
        const unsigned short port = options_->enginePort ? options_->enginePort() : 0;
        beast::error_code ec;
        if (port != 0) {
            // One limit of 5 seconds spans the connect and the WebSocket handshake, so an engine
            // that accepts but never answers cannot hold the loop.
            beast::get_lowest_layer(engine_).expires_after(std::chrono::seconds(5));
            co_await beast::get_lowest_layer(engine_).async_connect(
                asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) {
                engine_.set_option(
                    websocket::stream_base::decorator([](websocket::request_type& request) {
                        request.set(beast::http::field::sec_websocket_protocol, kSubprotocol);
                    }));
                co_await engine_.async_handshake("127.0.0.1:" + std::to_string(port), "/",
                                                 asio::redirect_error(asio::use_awaitable, ec));
                if (!ec) {
                    // Lifted once connected, otherwise the 5 seconds would end the established
                    // link.
                    beast::get_lowest_layer(engine_).expires_never();
                    engine_.set_option(
                        websocket::stream_base::timeout::suggested(beast::role_type::client));
                    engine_.read_message_max(kEngineMessageLimit);
                    engine_.text(true);
                    co_return true;
                }
            }
            beast::get_lowest_layer(engine_).close();
        }
        // Close may be called while the session is still waiting here; goingAway_ then makes it
        // give up instead of using up its patience.
        if (closed_ || goingAway_ || std::chrono::steady_clock::now() >= deadline) co_return false;
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// Handles one message to its end before reading the next. This keeps requests in order and means
// at most one room creation is pending, which the single roomTransaction_ and roomAnswer_ depend
// on.
asio::awaitable<void> GatewaySession::readBrowser() {
    beast::flat_buffer buffer;
    while (!closed_) {
        beast::error_code ec;
        co_await browser_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == websocket::error::message_too_big)
                LOG_WARN("media gateway: message over the size limit; socket closed");
            co_return;
        }
        std::string text = beast::buffers_to_string(buffer.data());
        // async_read appends to the buffer, so without this the next message would start with the
        // old one.
        buffer.consume(buffer.size());
        co_await handle(std::move(text));
        if (refusalsInARow_ >= options_->maxRefusalsInARow) {
            LOG_WARN("media gateway: too many refused requests in a row; socket closed");
            co_return;
        }
    }
}

asio::awaitable<void> GatewaySession::handle(std::string text) {
    // With exceptions switched off, bad input yields a discarded value, which is answered and
    // counted as a refusal.
    auto request = nlohmann::json::parse(text, nullptr, false);
    if (request.is_discarded()) {
        ++refusalsInARow_;
        send(ErrorReply({}, std::nullopt, kInvalidJson,
                        "JSON error: the request is not valid JSON"));
        co_return;
    }
    const auto verdict = admission_.Check(request, std::chrono::steady_clock::now(),
                                          static_cast<int64_t>(std::time(nullptr)));
    if (verdict.kind == Verdict::Kind::refuse) {
        refuse(request, verdict.code, verdict.reason);
        co_return;
    }
    if (verdict.kind == Verdict::Kind::createRoomFirst) {
        // The browser's request is held back until the engine has confirmed the room, since a join
        // forwarded earlier could reach a room that does not exist yet.
        if (!co_await createRoom(request, verdict.room)) {
            refuse(request, kEngineUnavailable, "the room could not be created");
            co_return;
        }
        admission_.RoomReady(verdict.room);
    }
    // Counts refusals in a row: with a limit of 50, 49 refusals followed by one accepted request
    // start again from 0.
    refusalsInARow_ = 0;
    // Recorded before the request is queued, so the offer is known by the time the engine's answer
    // arrives.
    noteRequest(request);
    // Assignment replaces an apisecret the browser may have put there itself.
    request["apisecret"] = options_->engineApiSecret;
    toEngine(request);
}

// Sends "create" on the browser's own session and handle, then sleeps on roomReply_ until
// readEngine stores the answer and cancels the timer. It returns false on a timeout, a shutdown or
// an answer that roomUsable rejects.
asio::awaitable<bool> GatewaySession::createRoom(const nlohmann::json& request,
                                                 const std::string& room) {
    // The prefix tells readEngine to keep the reply from the browser; the counter is shared with
    // the moderation requests, so no two of the session's own transactions are alike.
    roomTransaction_ = std::string(kGatewayTransactionPrefix) + std::to_string(++nextTransaction_);
    roomAnswer_.reset();
    nlohmann::json create = {
        {"janus", "message"},
        {"session_id", request["session_id"]},
        {"handle_id", request["handle_id"]},
        {"transaction", roomTransaction_},
        {"apisecret", options_->engineApiSecret},
        {"body",
         {{"request", "create"},
          {"room", room},
          {"admin_key", options_->adminKey},
          {"description", room},
          {"permanent", false},
          {"is_private", true},
          // The admin key, which only the gateway knows: no browser can act
          // as the room's owner, and the gateway can moderate any publisher.
          {"secret", options_->adminKey},
          {"lock_record", true},
          {"publishers", options_->publishersPerRoom}}},
    };
    toEngine(create);
    // A shutdown that has already happened cancelled the timer before this wait, so nothing would
    // end it early.
    if (closed_) co_return false;
    roomReply_.expires_after(options_->roomCreationTimeout);
    beast::error_code ec;
    co_await roomReply_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Cleared so that an answer arriving after the timeout matches nothing and is dropped.
    roomTransaction_.clear();
    co_return roomAnswer_&& roomUsable(*roomAnswer_);
}

// Queues the text and wakes writeEngine by cancelling its timer. If the writer is busy the cancel
// has no effect, but it looks at the queue again before it sleeps.
void GatewaySession::toEngine(const nlohmann::json& request) {
    if (closed_) return;
    engineOutbox_.push_back(dump(request));
    engineReady_.cancel();
}

// The one place that writes requests to the engine, because a Beast stream allows a single write
// at a time.
asio::awaitable<void> GatewaySession::writeEngine() {
    auto self = shared_from_this();
    while (!closed_) {
        if (engineOutbox_.empty()) {
            // The timer serves as a signal: set to the end of time, it returns when toEngine or
            // shutdown cancels it, and the loop then checks closed_ and the queue again.
            engineReady_.expires_at(asio::steady_timer::time_point::max());
            beast::error_code ignored;
            co_await engineReady_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            continue;
        }
        // Moved into a local that outlives the write, since the buffer given to async_write does
        // not own its bytes.
        const std::string text = std::move(engineOutbox_.front());
        engineOutbox_.pop_front();
        beast::error_code ec;
        co_await engine_.async_write(asio::buffer(text),
                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            shutdown();
            co_return;
        }
    }
}

// Catches permissions that change while no engine message arrives. Its timer is local and shutdown
// does not cancel it, so it can keep a closed session alive for up to one interval, 500 ms by
// default.
asio::awaitable<void> GatewaySession::watchPermissions() {
    auto self = shared_from_this();
    asio::steady_timer pause(browser_.get_executor());
    while (!closed_) {
        pause.expires_after(options_->permissionInterval);
        beast::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (closed_) break;
        if (!tracks_.empty()) enforcePermissions();
    }
}

// Feeds tracks_ from requests that were admitted: a "detach" drops the handle, and an offer in a
// publishing request is noted with its SDP. Anything else leaves tracks_ alone.
void GatewaySession::noteRequest(const nlohmann::json& request) {
    const auto handle = idOf(request, "handle_id");
    if (!handle) return;
    const auto verb = request.find("janus");
    if (verb != request.end() && *verb == "detach") {
        tracks_.forget(*handle);
        return;
    }
    const auto body = request.find("body");
    const auto jsep = request.find("jsep");
    if (body == request.end() || !body->is_object() || jsep == request.end() ||
        !jsep->is_object() || jsep->value("type", "") != "offer")
        return;
    if (!publishesTracks(body->value("request", ""))) return;
    tracks_.noteOffer(*idOf(request, "session_id"), *handle, *body, jsep->value("sdp", ""));
}

// The engine's side of the same record: "joined" supplies the publisher id, an "answer" confirms
// the noted offer, and "detached" forgets the handle even when the browser did not ask for it.
void GatewaySession::noteEngineMessage(const nlohmann::json& message) {
    if (!message.is_object()) return;
    const auto sender = idOf(message, "sender");
    if (!sender) return;
    if (message.value("janus", "") == "detached") {
        tracks_.forget(*sender);
        return;
    }
    const auto plugindata = message.find("plugindata");
    if (plugindata == message.end() || !plugindata->is_object()) return;
    const auto data = plugindata->find("data");
    if (data == plugindata->end() || !data->is_object()) return;
    const auto id = data->find("id");
    if (data->value("videoroom", "") == "joined" && id != data->end())
        tracks_.noteJoined(*sender, *id);
    const auto jsep = message.find("jsep");
    if (jsep != message.end() && jsep->is_object() && jsep->value("type", "") == "answer") {
        // The offer's tracks exist in the engine now; they are settled before
        // the browser has the answer, so no muted track's media is ever relayed.
        tracks_.noteConfigured(*sender);
        enforcePermissions();
    }
}

void GatewaySession::enforcePermissions() {
    if (!options_->permissions) return;
    const auto allowance = options_->permissions->allowance(admission_.room(), admission_.seat());
    // reconcile returns the mute changes to request, so an empty result sends nothing to the
    // engine. The secret must be the one createRoom gave the room, and the replies are dropped in
    // readEngine by their prefix.
    for (const auto& moderation : tracks_.reconcile(allowance)) {
        toEngine({
            {"janus", "message"},
            {"session_id", moderation.session},
            {"handle_id", moderation.handle},
            {"transaction",
             std::string(kGatewayTransactionPrefix) + std::to_string(++nextTransaction_)},
            {"apisecret", options_->engineApiSecret},
            {"body",
             {{"request", "moderate"},
              {"room", admission_.room()},
              {"secret", options_->adminKey},
              {"id", moderation.publisher},
              {"mid", moderation.mid},
              {"mute", moderation.mute}}},
        });
    }
}

// Sorts engine messages into answers to the gateway's own requests, which stay here, and the rest,
// which go to the browser.
asio::awaitable<void> GatewaySession::readEngine() {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    while (!closed_) {
        beast::error_code ec;
        co_await engine_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        auto message = nlohmann::json::parse(text, nullptr, false);
        const std::string transaction = transactionOf(message);
        if (!transaction.empty() && transaction.starts_with(kGatewayTransactionPrefix)) {
            // The gateway's own request: answered here, never shown to the browser.
            const auto verb = message.find("janus");
            const bool ack = verb != message.end() && *verb == "ack";
            // An "ack" says merely that the request was received, so the wait goes on until the
            // real answer. Moderation replies carry other numbers and do not match.
            if (transaction == roomTransaction_ && !ack) {
                roomAnswer_ = std::move(message);
                roomReply_.cancel();
            }
            continue;
        }
        if (!message.is_discarded()) {
            admission_.Observe(message);
            // Must come before send: this queues any muting for the engine ahead of handing the
            // answer to the browser.
            noteEngineMessage(message);
        }
        // The engine's original text is passed on, not a re-serialised copy, even when it could
        // not be parsed.
        send(std::move(text));
    }
    // The engine went away (it stopped or is restarting): the browser reconnects.
    if (!closed_) {
        goingAway_ = true;
        outboxReady_.cancel();
    }
}

asio::awaitable<void> GatewaySession::writeBrowser() {
    auto self = shared_from_this();
    while (!closed_) {
        if (outbox_.empty()) {
            // Tested only when the queue is empty, so replies already waiting still reach the
            // browser before the close frame.
            if (goingAway_) break;
            outboxReady_.expires_at(asio::steady_timer::time_point::max());
            beast::error_code ignored;
            co_await outboxReady_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            continue;
        }
        std::string text = std::move(outbox_.front());
        outbox_.pop_front();
        // Subtracted before the write finishes, so the message being sent no longer counts towards
        // the limit.
        outboxBytes_ -= text.size();
        beast::error_code ec;
        co_await browser_.async_write(asio::buffer(text),
                                      asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            shutdown();
            co_return;
        }
    }
    // After a closed_ exit the socket is gone already; a close frame is sent just for the graceful
    // ending, and shutdown then releases the rest.
    if (goingAway_ && !closed_) {
        beast::error_code ec;
        co_await browser_.async_close(websocket::close_reason(websocket::close_code::going_away),
                                      asio::redirect_error(asio::use_awaitable, ec));
        shutdown();
    }
}

void GatewaySession::send(std::string text) {
    if (closed_) return;
    // The limit counts bytes, not messages: with 4194304 allowed and 4194000 waiting, a reply of
    // 500 bytes ends the session and is not queued.
    if (outboxBytes_ + text.size() > options_->maxOutboxBytes) {
        LOG_WARN("media gateway: the browser does not read its replies; socket closed");
        shutdown();
        return;
    }
    outboxBytes_ += text.size();
    outbox_.push_back(std::move(text));
    outboxReady_.cancel();
}

void GatewaySession::refuse(const nlohmann::json& request, int code, const std::string& reason) {
    ++refusalsInARow_;
    send(ErrorReply(transactionOf(request), sessionOf(request), code, reason));
}

// The graceful path leaves the browser socket to writeBrowser, which empties the queue and says
// goodbye; `force` drops both sockets without a close frame.
void GatewaySession::Close(bool force) {
    if (force) {
        shutdown();
        return;
    }
    if (closed_ || goingAway_) return;
    // Set before the engine socket is closed, whose failing read ends readEngine.
    goingAway_ = true;
    outboxReady_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(engine_).socket().close(ignored);
}

void GatewaySession::shutdown() {
    if (closed_) return;
    // Set first, so that coroutines woken by the cancels and closes below see it and leave their
    // loops. It also makes repeated calls harmless, as several coroutines may get here after the
    // same failure.
    closed_ = true;
    outboxReady_.cancel();
    engineReady_.cancel();
    // Ends a pending room creation at once instead of after its timeout.
    roomReply_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(engine_).socket().close(ignored);
    beast::get_lowest_layer(browser_).socket().close(ignored);
}

}  // namespace janus
