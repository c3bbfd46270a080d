/*
 * Runs one client session: decodes what the transport received, answers commands, pushes channel
 * traffic and keeps the ping, expiry and stale timers. Received messages, answers from the
 * application and the final cleanup run on the events_ strand, one after another. Deliveries, Tick
 * and close may come from other threads and share the session's state with the strand under
 * mutex_. Session handlers are copied out under that mutex and called without it, because they may
 * call back into the client. An end begins with closing_, which stops further writes, and finishes
 * with cleanup on the strand, which removes the subscriptions and lets the handlers go.
 */
#include "lib/realtime/Client.hpp"

#include <atomic>
#include <random>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "lib/ids/UniqueId.hpp"
#include "lib/realtime/ClientInfoRecord.hpp"
#include "lib/realtime/Codec.hpp"
#include "lib/realtime/HistoryStream.hpp"
#include "lib/realtime/Node.hpp"
#include "lib/realtime/PreparedReply.hpp"

namespace realtime {

namespace asio = boost::asio;

namespace {

// Tick uses it for a connection that has not completed its connect command within staleCloseDelay.
Disconnect disconnectStale() {
    return {3502, "stale"};
}

// What a message waiting for the event strand costs besides its bytes: the
// queued handler and the string. Counted so that a flood of tiny messages is
// bounded as well as one of large ones.
constexpr size_t kMessageOverhead = 128;

// The first ping comes somewhere in the second half of the interval, and the
// later ones a whole interval apart. Clients that connect together (a class
// joining at nine) would otherwise be pinged together forever, each time as
// one burst of pings and pongs in the same tick.
std::chrono::steady_clock::duration firstPingDelay(std::chrono::milliseconds interval) {
    // One generator for each thread, seeded once, so that sessions on different threads need no
    // lock for it.
    thread_local std::minstd_rand random{std::random_device{}()};
    const auto half = interval.count() / 2;
    // An interval of 1 ms or less has no half to spread over and is returned as it is.
    if (half <= 0) return interval;
    // For 25000 ms the half is 12500 and the remainder lies in 0..12500, so the delay falls
    // between 12500 and 25000 ms.
    return std::chrono::milliseconds(
        half + static_cast<int64_t>(random() % static_cast<uint64_t>(half + 1)));
}

// Disconnects that point at a misbehaving client or a struggling server are
// worth a line in the standard log; those the application asked for are not.
LogLevel troubleLevel(const Disconnect& disconnect) {
    switch (disconnect.code) {
        case 3004:  // server error
        case 3005:  // expired
        case 3008:  // slow
        case 3009:  // write error
        case 3012:  // no pong
        case 3501:  // bad request
        case 3502:  // stale
        case 4500:  // publish rate exceeded
            return LogLevel::info;
        default:
            return LogLevel::debug;
    }
}

// An empty reply is a ping in both framings.
const Frame& pingFrame(ProtocolType type) {
    // Built once and shared by the sessions; the strings are const, so several threads can send
    // the same one together.
    static const Frame json = std::make_shared<const std::string>("{}\n");
    static const Frame protobuf = std::make_shared<const std::string>(std::string(1, '\0'));
    return type == ProtocolType::json ? json : protobuf;
}

// Gives subscribe recovery and history replies the same wire form. The info field stays unset for
// a publication that carries none, so that a reader can tell it from an empty one.
void fillPublication(protocol::Publication& out, const Publication& pub) {
    out.set_data(pub.data);
    out.set_offset(pub.offset);
    if (pub.info) FillClientInfo(*out.mutable_info(), *pub.info);
    for (const auto& [k, v] : pub.tags) (*out.mutable_tags())[k] = v;
}

// Whole seconds left by the wall clock; zero or less means that the time has come. With expireAt
// 1000, at 990 the result is 10 and at 1005 it is -5.
int64_t secondsUntil(int64_t expireAt) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return expireAt - now;
}

// Together with id 0 this marks a pong. A new request type must be added to the list, or an id 0
// command that carries it would be taken for one.
bool isEmptyCommand(const protocol::Command& cmd) {
    return !cmd.has_connect() && !cmd.has_subscribe() && !cmd.has_unsubscribe() &&
           !cmd.has_publish() && !cmd.has_presence() && !cmd.has_presence_stats() &&
           !cmd.has_history() && !cmd.has_ping() && !cmd.has_send() && !cmd.has_rpc() &&
           !cmd.has_refresh() && !cmd.has_sub_refresh();
}

// Answers a command once, on the client's strand, whatever thread calls it.
template <typename T>
std::function<void(std::expected<T, Error>)> onceOnStrand(
    std::weak_ptr<Client> weak,
    std::function<void(const std::shared_ptr<Client>&, std::expected<T, Error>)> complete,
    Client::Executor events) {
    // Held by pointer, so that copies of the returned function share it and the command is still
    // answered once when the application copies the callback.
    auto called = std::make_shared<std::atomic<bool>>(false);
    return [weak = std::move(weak), complete = std::move(complete), called,
            events](std::expected<T, Error> result) {
        // exchange returns the earlier value: the first caller sees false and goes on, a later one
        // sees true and is dropped.
        if (called->exchange(true)) return;
        // The callback holds the client weakly: an application that keeps it does not keep the
        // session alive, and an answer that comes after the client is gone is dropped.
        auto self = weak.lock();
        if (!self) return;
        // This is the case when a handler answers before it returns: the command is then completed
        // inside the handler's own call.
        if (events.running_in_this_thread()) {
            complete(self, std::move(result));
            return;
        }
        asio::post(events, [self, complete, result = std::move(result)]() mutable {
            complete(self, std::move(result));
        });
    };
}

}  // namespace

// protocol_ reads the transport_ member because the parameter has been moved from by then. Members
// are initialised in the order of their declaration, so the class must declare transport_ before
// protocol_, createdAt_ before lastSeen_ and node_ before the two buckets.
Client::Client(Node& node, std::shared_ptr<Transport> transport, Executor events)
    : node_(node),
      transport_(std::move(transport)),
      events_(std::move(events)),
      id_(ids::NewId()),
      session_(ids::NewSecretId()),
      protocol_(transport_->Protocol()),
      createdAt_(std::chrono::steady_clock::now()),
      lastSeen_(createdAt_),
      publishBucket_(node_.Options().clientPublishLimit),
      subscribeBucket_(node_.Options().clientSubscribeLimit) {}

Client::~Client() = default;

std::string Client::UserID() const {
    std::lock_guard lock(mutex_);
    return userId_;
}

int64_t Client::ExpiresAt() const {
    std::lock_guard lock(mutex_);
    return expireAt_;
}

std::string_view Client::TransportName() const {
    return transport_->Name();
}

// The channel part is empty here, since it belongs to a subscription and not to the connection.
ClientInfo Client::Info() const {
    std::lock_guard lock(mutex_);
    return infoLocked({});
}

// The caller holds mutex_: connecting sets userId_ and connInfo_, and a refresh may replace
// connInfo_.
ClientInfo Client::infoLocked(const std::string& chanInfo) const {
    return {userId_, id_, connInfo_, chanInfo};
}

// cleanup does its work once, so handlers set after it would stay in the client together with
// whatever they capture.
void Client::SetHandlers(ClientHandlers handlers) {
    std::lock_guard lock(mutex_);
    if (state_ == State::closed) return;  // keeps no references past the end
    handlers_ = std::move(handlers);
}

// Runs f in place on the strand and posts it otherwise, so a caller cannot count on the effect
// being there when this returns.
template <typename F>
void Client::runOnStrand(F&& f) {
    if (events_.running_in_this_thread())
        f();
    else
        asio::post(events_, std::forward<F>(f));
}

// Takes mutex_ through UserID(), so it is called outside locked blocks. The level is checked
// first, which spares building the fields for a line that would not be logged.
void Client::log(LogLevel lvl, std::string message, const realtime::Disconnect* disconnect) {
    if (!node_.Logs(lvl)) return;
    std::vector<std::pair<std::string, std::string>> fields{{"client", id_}, {"user", UserID()}};
    if (disconnect) {
        fields.emplace_back("code", std::to_string(disconnect->code));
        fields.emplace_back("reason", disconnect->reason);
    }
    node_.Log(lvl, std::move(message), std::move(fields));
}

// --- writing ------------------------------------------------------------------

WriteStatus Client::writeFrameLocked(const Frame& frame, bool gathered) {
    // The caller holds mutex_, which gives the frames of different threads one order.
    return gathered ? transport_->WriteGathered(frame) : transport_->Write(frame);
}

// Encodes before taking the mutex, so that deliveries from other threads do not wait for it.
void Client::writeReply(const protocol::Reply& reply) {
    auto frame = std::make_shared<const std::string>(EncodeReply(protocol_, reply));
    WriteStatus status;
    {
        std::lock_guard lock(mutex_);
        // Once closing_ is set nothing may follow, or a reply could land behind the disconnect
        // push that ends an emulation stream.
        if (closing_) return;
        status = writeFrameLocked(frame);
    }
    // Outside the block, because close() locks mutex_ itself.
    if (status == WriteStatus::overflow) close(DisconnectSlow(), false);
}

// Refuses one command and leaves the connection open, unlike close(). The id is that of the
// command, so that the client can match the two.
void Client::writeError(uint32_t id, const Error& error) {
    protocol::Reply reply;
    reply.set_id(id);
    auto* e = reply.mutable_error();
    e->set_code(error.code);
    e->set_message(error.message);
    e->set_temporary(error.temporary);
    writeReply(reply);
}

// Pushes a message that belongs to no channel. Success means that the transport took the frame,
// not that the client has received it. An overflow also closes the session, and each failure is
// reported as a closed client.
std::expected<void, Error> Client::Send(std::string data) {
    protocol::Reply reply;
    reply.mutable_push()->mutable_message()->set_data(std::move(data));
    auto frame = std::make_shared<const std::string>(EncodeReply(protocol_, reply));
    WriteStatus status;
    {
        std::lock_guard lock(mutex_);
        if (closing_ || state_ == State::closed) return std::unexpected(ErrorClientClosed());
        status = writeFrameLocked(frame);
    }
    if (status == WriteStatus::ok) return {};
    if (status == WriteStatus::overflow) close(DisconnectSlow(), false);
    return std::unexpected(ErrorClientClosed());
}

// What happens depends on the phase of the subscription: pending drops the frame, since the
// application has not accepted the subscription yet; syncing holds it back until completeSubscribe
// has written the reply; live writes it at once.
void Client::DeliverPublication(std::string_view channel, PreparedReply& reply, uint64_t offset,
                                bool gathered) {
    WriteStatus status = WriteStatus::ok;
    {
        std::lock_guard lock(mutex_);
        if (closing_) return;
        const auto it = subscriptions_.find(channel);
        if (it == subscriptions_.end() || it->second.phase == Subscription::Phase::pending) return;
        const Frame& frame = reply.Get(protocol_);
        if (it->second.phase == Subscription::Phase::syncing) {
            // The offset is kept so that completeSubscribe can leave out what the reply's position
            // covers already.
            it->second.pending.emplace_back(frame, offset);
            return;
        }
        status = writeFrameLocked(frame, gathered);
    }
    if (status == WriteStatus::overflow) close(DisconnectSlow(), false);
}

// Follows the same phases as a publication, but only for subscriptions accepted with
// pushJoinLeave.
void Client::DeliverJoinLeave(std::string_view channel, PreparedReply& reply, bool gathered) {
    WriteStatus status = WriteStatus::ok;
    {
        std::lock_guard lock(mutex_);
        if (closing_) return;
        const auto it = subscriptions_.find(channel);
        if (it == subscriptions_.end() || it->second.phase == Subscription::Phase::pending) return;
        if (!it->second.options.pushJoinLeave) return;
        const Frame& frame = reply.Get(protocol_);
        if (it->second.phase == Subscription::Phase::syncing) {
            // Offset 0 marks a frame that is not part of the stream, so completeSubscribe sends it
            // whatever the position is.
            it->second.pending.emplace_back(frame, 0);
            return;
        }
        status = writeFrameLocked(frame, gathered);
    }
    if (status == WriteStatus::overflow) close(DisconnectSlow(), false);
}

// --- closing ------------------------------------------------------------------

void Client::Disconnect() {
    Disconnect(DisconnectForceNoReconnect());
}

void Client::Disconnect(const realtime::Disconnect& disconnect) {
    close(disconnect, true);
}

// Starts the end of the session from any thread. The first caller sets closing_ and its reason
// counts; later calls return at once. The log line, the transport's close and the posted cleanup
// follow after the mutex is released, as log() takes it again. The client must be owned by a
// shared_ptr, which keeps it alive until cleanup has run.
void Client::close(const realtime::Disconnect& disconnect, bool flush) {
    {
        std::lock_guard lock(mutex_);
        if (closing_) return;
        closing_ = true;
        // A stream read by the emulation client has no close code: the reason
        // travels as a push before the stream ends.
        if (transport_->Emulation() && flush) {
            // Written directly and under the same lock: writeReply would refuse it now that
            // closing_ is set, and no other frame can come after it.
            protocol::Reply reply;
            auto* d = reply.mutable_push()->mutable_disconnect();
            d->set_code(disconnect.code);
            d->set_reason(disconnect.reason);
            d->set_reconnect(disconnect.Reconnect());
            (void)writeFrameLocked(
                std::make_shared<const std::string>(EncodeReply(protocol_, reply)));
        }
    }
    log(troubleLevel(disconnect), "disconnect client", &disconnect);
    transport_->Close(disconnect, flush);
    auto self = shared_from_this();
    // post does not run it in place even on the strand, so a handler that disconnects its own
    // client finishes before cleanup starts.
    asio::post(events_, [self, disconnect] { self->cleanup(disconnect); });
}

// For an end that came from the connection itself, so there is nothing left to write or close.
// When close() has run as well, cleanup is posted twice and the one that runs first supplies the
// reason for onDisconnect.
void Client::TransportClosed(const realtime::Disconnect& disconnect) {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    auto self = shared_from_this();
    asio::post(events_, [self, disconnect] { self->cleanup(disconnect); });
}

// Runs on the strand alone, so cleanedUp_ needs no lock. The order matters: subscriptions go while
// the handlers are still set, so that onUnsubscribe hears of them; then the state becomes closed
// and the handlers are taken out; onDisconnect comes last.
void Client::cleanup(const realtime::Disconnect& disconnect) {
    if (cleanedUp_) return;
    cleanedUp_ = true;
    bool wasConnected;
    std::vector<std::string> channels;
    {
        std::lock_guard lock(mutex_);
        // Noted before the state changes, since onDisconnect is meant for sessions that completed
        // their connect.
        wasConnected = state_ == State::connected;
        closing_ = true;
        // The names are copied first because removeSubscription locks mutex_ and erases from this
        // map.
        for (const auto& [channel, sub] : subscriptions_) channels.push_back(channel);
    }
    for (const auto& channel : channels)
        removeSubscription(channel, UnsubscribeEvent{channel, false, 1, "client disconnected"});
    ClientHandlers handlers;
    {
        std::lock_guard lock(mutex_);
        state_ = State::closed;
        // Taken into a local variable, so that whatever the handlers captured, perhaps this client
        // itself, is released when cleanup returns.
        handlers = std::move(handlers_);
        // A moved-from std::function is in an unspecified state, so the members are emptied
        // explicitly.
        handlers_ = {};
    }
    // The posted handler's own reference keeps this object valid through the call and the lines
    // after it.
    node_.ForgetClient(this);
    if (wasConnected && handlers.onDisconnect) handlers.onDisconnect(disconnect);
}

// --- commands -----------------------------------------------------------------

bool Client::HandleMessage(std::string data) {
    {
        std::lock_guard lock(mutex_);
        // The message is dropped, yet the answer is true: false stands for a full backlog.
        if (closing_) return true;
        // Recorded on arrival and not when the message is processed, so that Tick sees a sign of
        // life even while the strand is behind.
        lastSeen_ = std::chrono::steady_clock::now();
    }
    const size_t cost = data.size() + kMessageOverhead;
    // fetch_add returns the count before the addition, hence the second cost. A message of 10
    // bytes costs 138; with 1000 already waiting, backlog is 1138.
    const size_t backlog = backlog_.fetch_add(cost) + cost;
    auto self = shared_from_this();
    // Both calls share one handler, so the cost is given back on each path by which processMessage
    // returns.
    asio::post(events_, [self, cost, data = std::move(data)] {
        self->processMessage(data);
        self->messageHandled(cost);
    });
    const size_t bound = node_.Options().clientBacklogMaxSize;
    // The message is queued in either case; false only tells the transport that the bound is
    // passed. A bound of 0 turns the limit off.
    return bound == 0 || backlog <= bound;
}

bool Client::Backlogged() const {
    const size_t bound = node_.Options().clientBacklogMaxSize;
    return bound > 0 && backlog_.load() > bound;
}

// The transport is told when the backlog falls back within the bound, after
// the count went down: one that finds the client backlogged is sure to hear.
void Client::messageHandled(size_t cost) {
    const size_t before = backlog_.fetch_sub(cost);
    const size_t bound = node_.Options().clientBacklogMaxSize;
    // Only the message that crosses the bound resumes reading. With a bound of 1000 and a cost of
    // 138, going from 1100 to 962 does, and going from 962 to 824 does not.
    if (bound > 0 && before > bound && before - cost <= bound) transport_->ResumeReading();
}

void Client::processMessage(const std::string& data) {
    {
        std::lock_guard lock(mutex_);
        // Messages that were still queued when the session began to close are skipped.
        if (closing_) return;
    }
    auto commands = DecodeCommands(protocol_, data);
    if (!commands) {
        log(LogLevel::info, "malformed client message");
        close(DisconnectBadRequest(), true);
        return;
    }
    // One message may carry several commands. closing_ is looked at before each, since the handler
    // of the one before may have disconnected the client.
    for (auto& cmd : *commands) {
        {
            std::lock_guard lock(mutex_);
            if (closing_) return;
        }
        if (!handleCommand(cmd)) return;
    }
}

// False means that the command broke the protocol and the session is closing, so the rest of the
// message is dropped. The command methods may close the session too while this returns true;
// processMessage then stops at its own check of closing_.
bool Client::handleCommand(protocol::Command& cmd) {
    State state;
    {
        std::lock_guard lock(mutex_);
        // A copy is enough: connectCommand and cleanup are what change state_, and both run on
        // this strand.
        state = state_;
    }
    if (cmd.has_connect()) {
        // A connect refused with an error leaves the state at connecting, so the client may try
        // again until Tick finds it stale. After a success another connect is a violation, and so
        // is one without an id to answer.
        if (state != State::connecting || cmd.id() == 0) {
            close(DisconnectBadRequest(), true);
            return false;
        }
        connectCommand(cmd);
        return true;
    }
    if (state != State::connected) {
        // Nothing but connect is valid before the handshake.
        close(DisconnectBadRequest(), true);
        return false;
    }
    // Id 0 means that no reply is expected, which is allowed for a pong and for send.
    if (cmd.id() == 0) {
        if (isEmptyCommand(cmd)) {
            // The answer to a server ping.
            std::lock_guard lock(mutex_);
            awaitingPong_ = false;
            return true;
        }
        if (cmd.has_send()) {
            // Copied so that it can be called without the lock: it may well call Send or
            // Disconnect, which take mutex_.
            std::function<void(const MessageEvent&)> handler;
            {
                std::lock_guard lock(mutex_);
                handler = handlers_.onMessage;
            }
            if (handler) handler(MessageEvent{cmd.send().data()});
            return true;
        }
        close(DisconnectBadRequest(), true);
        return false;
    }
    if (cmd.has_subscribe()) {
        subscribeCommand(cmd);
    } else if (cmd.has_publish()) {
        publishCommand(cmd);
    } else if (cmd.has_unsubscribe()) {
        unsubscribeCommand(cmd);
    } else if (cmd.has_presence()) {
        presenceCommand(cmd, false);
    } else if (cmd.has_presence_stats()) {
        presenceCommand(cmd, true);
    } else if (cmd.has_history()) {
        historyCommand(cmd);
    } else if (cmd.has_refresh()) {
        refreshCommand(cmd);
    } else if (cmd.has_ping()) {
        // A ping with an id is a request of the client and gets a reply, unlike the empty id 0
        // command that answers the server's ping.
        protocol::Reply reply;
        reply.set_id(cmd.id());
        reply.mutable_ping();
        writeReply(reply);
    } else if (cmd.has_send()) {
        // send is one-way, so an id on it asks for a reply that does not exist.
        close(DisconnectBadRequest(), true);
        return false;
    } else if (cmd.has_rpc() || cmd.has_sub_refresh()) {
        // The client can tell a request that is known but not served here from one that holds no
        // known request at all, which ends in the branch below.
        writeError(cmd.id(), ErrorNotAvailable());
    } else {
        writeError(cmd.id(), ErrorMethodNotFound());
    }
    return true;
}

// onConnecting decides within its own call, so the whole handshake happens in one turn of the
// strand: identity and timers are stored, the node learns of the client, the reply is written and
// onConnect is called. Without onConnecting each connect is refused as unauthorized.
void Client::connectCommand(const protocol::Command& cmd) {
    const auto& req = cmd.connect();
    const auto& options = node_.Options();
    ConnectEvent event;
    event.clientId = id_;
    event.token = req.token();
    event.data = req.data();
    event.name = req.name();
    event.version = req.version();
    event.headers.insert(req.headers().begin(), req.headers().end());
    event.transportName = std::string(transport_->Name());
    event.protocol = protocol_;

    std::expected<ConnectReply, Rejection> result =
        options.onConnecting ? options.onConnecting(event)
                             : std::unexpected(Rejection(ErrorUnauthorized()));
    if (!result) {
        // A rejection is either a disconnect, which ends the session here, or an error, which is
        // only a reply. If the client stays after an error, the stale check in Tick ends the
        // session.
        if (const auto* disconnect = std::get_if<realtime::Disconnect>(&result.error())) {
            close(*disconnect, true);
        } else {
            // The client library decides from the code whether to retry; it closes
            // the connection itself.
            writeError(cmd.id(), std::get<Error>(result.error()));
        }
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        // Another thread may have closed the session while onConnecting ran; it must not become
        // connected after that.
        if (closing_) return;
        state_ = State::connected;
        appState_ = std::move(result->appState);
        userId_ = result->credentials.userId;
        connInfo_ = result->credentials.info;
        expireAt_ = result->credentials.expireAt;
        clientSideRefresh_ = result->clientSideRefresh;
        // The timers are set under the same lock as the state, because Tick reads them as soon as
        // it sees the session connected.
        nextPingAt_ = now + firstPingDelay(options.pingInterval);
        nextAliveAt_ = now + options.aliveInterval;
    }
    auto self = shared_from_this();
    // Comes before the reply, so a client that has its answer is already registered with the node.
    node_.ClientConnected(self);

    protocol::Reply reply;
    reply.set_id(cmd.id());
    auto* res = reply.mutable_connect();
    res->set_client(id_);
    res->set_version(options.version);
    if (result->credentials.expireAt > 0) {
        const int64_t ttl = secondsUntil(result->credentials.expireAt);
        // The time to live is sent unsigned, so a negative value would turn into a very large one.
        // Closing at zero as well means that at least one second is announced.
        if (ttl <= 0) {
            close(DisconnectExpired(), true);
            return;
        }
        res->set_expires(true);
        res->set_ttl(static_cast<uint32_t>(ttl));
    }
    res->set_data(result->data);
    // Rounded down to whole seconds: 25000 ms gives 25, 2500 ms gives 2.
    const auto pingSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(options.pingInterval).count();
    if (options.pingInterval.count() > 0) {
        // The client allows pingInterval plus its own margin between pings; a
        // sub-second interval (tests) is announced as one second.
        res->set_ping(static_cast<uint32_t>(std::max<int64_t>(1, pingSeconds)));
        res->set_pong(true);
    }
    if (transport_->Emulation()) {
        res->set_session(session_);
        res->set_node(node_.ID());
    }
    writeReply(reply);
    log(LogLevel::debug, "client connected");

    // Called after the reply is written, so what it sends comes behind the connect answer. It runs
    // on the strand, so handlers it sets before returning are in place for the next command.
    if (options.onConnect) options.onConnect(self);
}

// First half of a subscribe: reserves the channel with a pending entry and asks the application;
// completeSubscribe does the rest when the answer comes, which may be much later. The entry is
// made before the handler runs, so a repeated subscribe is refused meanwhile and unanswered ones
// count towards the channel limit.
void Client::subscribeCommand(const protocol::Command& cmd) {
    const auto& req = cmd.subscribe();
    const auto& options = node_.Options();
    if (req.channel().empty()) {
        close(DisconnectBadRequest(), true);
        return;
    }
    if (req.channel().size() > options.channelMaxLength) {
        writeError(cmd.id(), ErrorLimitExceeded());
        return;
    }
    // Chosen under the lock and answered after it, since writeError locks mutex_ itself.
    enum class Refusal { none, alreadySubscribed, notAvailable, limitExceeded, tooManyRequests };
    Refusal refusal = Refusal::none;
    std::function<void(const SubscribeEvent&, SubscribeCallback)> handler;
    // Tells attempts for the same channel apart. If the client subscribes, unsubscribes and
    // subscribes again before the first answer, that answer carries 1 while the entry holds 2, and
    // completeSubscribe drops it.
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        handler = handlers_.onSubscribe;
        // The rate comes last in this chain, so a subscribe refused for another reason takes
        // nothing from the bucket.
        if (subscriptions_.contains(req.channel()))
            refusal = Refusal::alreadySubscribed;
        else if (!handler)
            refusal = Refusal::notAvailable;
        else if (subscriptions_.size() >= options.clientChannelLimit)
            refusal = Refusal::limitExceeded;
        // Each subscribe the handler sees may cost the application real work
        // (a meeting join): a client cycling subscribe and unsubscribe is slowed
        // down to the rate.
        else if (!subscribeBucket_.Take(std::chrono::steady_clock::now()))
            refusal = Refusal::tooManyRequests;
        else
            subscriptions_[req.channel()].generation = generation = ++nextGeneration_;
    }
    switch (refusal) {
        case Refusal::alreadySubscribed:
            writeError(cmd.id(), ErrorAlreadySubscribed());
            return;
        case Refusal::notAvailable:
            writeError(cmd.id(), ErrorNotAvailable());
            return;
        case Refusal::limitExceeded:
            writeError(cmd.id(), ErrorLimitExceeded());
            return;
        case Refusal::tooManyRequests:
            writeError(cmd.id(), ErrorTooManyRequests());
            return;
        case Refusal::none:
            break;
    }
    SubscribeEvent event{req.channel(),    req.token(),       req.data(),
                         req.positioned(), req.recoverable(), req.join_leave()};
    const uint32_t id = cmd.id();
    // The request is copied into the callback, because cmd lives only as long as processMessage
    // works on this message.
    auto callback = onceOnStrand<SubscribeOptions>(
        weak_from_this(),
        [id, req, generation](const std::shared_ptr<Client>& self,
                              std::expected<SubscribeOptions, Error> result) {
            self->completeSubscribe(id, req, generation, std::move(result));
        },
        events_);
    handler(event, std::move(callback));
}

// Takes back what completeSubscribe has done when a later step fails. Erasing the entry first
// stops deliveries and lets the client subscribe again.
void Client::rollbackSubscription(const std::string& channel, bool registered,
                                  const SubscribeOptions& options) {
    {
        std::lock_guard lock(mutex_);
        subscriptions_.erase(channel);
    }
    if (!registered) return;
    // The broker is to hear when the node has lost its last subscriber of the channel, which is
    // what the result of RemoveSubscriber decides.
    if (node_.hub().RemoveSubscriber(channel, this)) (void)node_.broker().Unsubscribe(channel);
    if (options.emitPresence) (void)node_.presence().Remove(channel, id_);
}

// Second half of a subscribe, on the strand. It registers with hub and broker, adds presence,
// reads the stream position, writes the reply with the frames held back meanwhile, and announces
// the join. A step that fails before the reply rolls back the earlier ones and answers with an
// internal error.
void Client::completeSubscribe(uint32_t id, const protocol::SubscribeRequest& req,
                               uint64_t generation, std::expected<SubscribeOptions, Error> result) {
    const std::string& channel = req.channel();
    ClientInfo info;
    {
        std::lock_guard lock(mutex_);
        if (closing_) return;
        const auto it = subscriptions_.find(channel);
        // The entry may be gone or belong to a later attempt by now. Only the attempt that is
        // still waiting may be completed, and an outdated answer gets no reply.
        if (it == subscriptions_.end() || it->second.generation != generation ||
            it->second.phase != Subscription::Phase::pending)
            return;
        if (!result) {
            // Frees the channel's place, so that the client may try again.
            subscriptions_.erase(it);
        } else {
            it->second.options = *result;
            // Must happen before AddSubscriber below: deliveries that arrive while the phase is
            // still pending would be dropped instead of held.
            it->second.phase = Subscription::Phase::syncing;
            info = infoLocked(result->channelInfo);
        }
    }
    if (!result) {
        writeError(id, result.error());
        return;
    }
    const SubscribeOptions& options = *result;

    // Registered before the stream position is read: publications from now on
    // are held back until the result is written, and those already covered by
    // the position are dropped, so nothing is lost or sent twice.
    if (node_.hub().AddSubscriber(channel, shared_from_this())) {
        // Needed when this is the node's first subscriber of the channel; later ones share the
        // broker subscription that exists.
        if (auto subscribed = node_.broker().Subscribe(channel); !subscribed) {
            rollbackSubscription(channel, true, options);
            writeError(id, ErrorInternal());
            return;
        }
    }
    if (options.emitPresence) {
        if (auto added = node_.presence().Add(channel, info); !added) {
            rollbackSubscription(channel, true, options);
            writeError(id, ErrorInternal());
            return;
        }
    }

    protocol::Reply reply;
    reply.set_id(id);
    auto* res = reply.mutable_subscribe();
    // Stays empty when neither recovery nor positioning is on; then no held frame is left out.
    std::optional<StreamPosition> top;
    if (options.enableRecovery || options.enablePositioning) {
        const bool recovering = options.enableRecovery && req.recover();
        // When the client is not recovering, the filter keeps its defaults and only the position
        // of the answer is used.
        HistoryFilter filter;
        if (recovering) {
            filter.since = StreamPosition{req.offset(), req.epoch()};
            filter.limit = -1;
        }
        auto history = node_.broker().History(channel, filter);
        if (!history) {
            rollbackSubscription(channel, true, options);
            writeError(id, ErrorInternal());
            return;
        }
        top = history->position;
        res->set_offset(top->offset);
        res->set_epoch(top->epoch);
        res->set_positioned(true);
        res->set_recoverable(options.enableRecovery);
        if (recovering) {
            // Set whatever the outcome, so a client can tell a failed recovery from a subscribe
            // that did not ask for one.
            res->set_was_recovering(true);
            const bool recovered = IsRecovered(*history, *filter.since);
            res->set_recovered(recovered);
            // Without full recovery the application reloads its state; a partial
            // list with a gap would only mislead it.
            if (recovered)
                for (const auto& pub : history->publications)
                    fillPublication(*res->add_publications(), *pub);
        }
    }
    res->set_data(options.data);
    auto frame = std::make_shared<const std::string>(EncodeReply(protocol_, reply));

    bool overflow = false;
    {
        // The reply, the held frames and the change to live belong under one lock. If it were
        // released in between, a new publication could overtake the held ones.
        std::lock_guard lock(mutex_);
        const auto it = subscriptions_.find(channel);
        if (closing_ || it == subscriptions_.end()) return;  // cleanup removes the registration
        overflow = writeFrameLocked(frame) == WriteStatus::overflow;
        for (const auto& [held, offset] : it->second.pending) {
            if (overflow) break;
            // With a position of 12, held offsets 11 and 12 are skipped and 13 is sent. Joins and
            // leaves carry 0 and are sent in any case.
            if (top && offset != 0 && offset <= top->offset) continue;
            overflow = writeFrameLocked(held) == WriteStatus::overflow;
        }
        it->second.pending.clear();
        // clear() keeps the allocated memory; a live subscription holds nothing back, so it is
        // given up too.
        it->second.pending.shrink_to_fit();
        it->second.phase = Subscription::Phase::live;
    }
    if (overflow) {
        close(DisconnectSlow(), false);
        return;
    }
    // Published last, so that this client's own join, if it is delivered back to it, comes behind
    // the subscribe reply.
    if (options.emitJoinLeave) (void)node_.broker().PublishJoin(channel, info);
}

// Shared by the client's unsubscribe, the server's and cleanup. The entry is taken out under the
// lock first, which stops deliveries at once; hub, broker, presence and the handler follow without
// the lock. False means that there was no entry.
bool Client::removeSubscription(const std::string& channel, const UnsubscribeEvent& event) {
    Subscription sub;
    ClientInfo info;
    std::function<void(const UnsubscribeEvent&)> handler;
    {
        std::lock_guard lock(mutex_);
        const auto it = subscriptions_.find(channel);
        if (it == subscriptions_.end()) return false;
        sub = std::move(it->second);
        subscriptions_.erase(it);
        // Built while the lock is held, because the leave is published after it is released.
        info = infoLocked(sub.options.channelInfo);
        handler = handlers_.onUnsubscribe;
    }
    // A pending subscription was never registered, so there is nothing to undo and no handler to
    // tell. The application's late answer will find no entry for its generation.
    if (sub.phase == Subscription::Phase::pending) return true;
    if (node_.hub().RemoveSubscriber(channel, this)) (void)node_.broker().Unsubscribe(channel);
    if (sub.options.emitPresence) (void)node_.presence().Remove(channel, id_);
    // A subscription cut off while syncing has not announced its join, so it gets no leave.
    if (sub.options.emitJoinLeave && sub.phase == Subscription::Phase::live)
        (void)node_.broker().PublishLeave(channel, info);
    if (handler) handler(event);
    return true;
}

void Client::unsubscribeCommand(const protocol::Command& cmd) {
    const auto& channel = cmd.unsubscribe().channel();
    if (channel.empty()) {
        close(DisconnectBadRequest(), true);
        return;
    }
    // The result is ignored: unsubscribing from a channel the client does not have is confirmed
    // like any other.
    removeSubscription(channel, UnsubscribeEvent{channel, false, 0, "client unsubscribed"});
    protocol::Reply reply;
    reply.set_id(cmd.id());
    reply.mutable_unsubscribe();
    writeReply(reply);
}

// Called from another thread, it returns before the subscription is removed. The channel name is
// copied for that reason, since the caller's string may be gone by then. The client receives a
// push only if there was a subscription to remove.
void Client::Unsubscribe(std::string_view channelView) {
    auto self = shared_from_this();
    runOnStrand([self, channel = std::string(channelView)] {
        {
            std::lock_guard lock(self->mutex_);
            if (self->closing_) return;
        }
        constexpr uint32_t kServerCode = 2000;
        if (!self->removeSubscription(
                channel, UnsubscribeEvent{channel, true, kServerCode, "server unsubscribe"}))
            return;
        protocol::Reply reply;
        reply.mutable_push()->set_channel(channel);
        auto* u = reply.mutable_push()->mutable_unsubscribe();
        u->set_code(kServerCode);
        u->set_reason("server unsubscribe");
        self->writeReply(reply);
    });
}

// A pending subscription does not count, as the application has not accepted it. A syncing one
// does, although its reply may not be written yet.
bool Client::IsSubscribed(std::string_view channel) const {
    std::lock_guard lock(mutex_);
    const auto it = subscriptions_.find(channel);
    return it != subscriptions_.end() && it->second.phase != Subscription::Phase::pending;
}

// A copy taken under the lock, by the same rule as IsSubscribed; it may be out of date once it is
// returned.
std::vector<std::string> Client::Channels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> channels;
    for (const auto& [channel, sub] : subscriptions_)
        if (sub.phase != Subscription::Phase::pending) channels.push_back(channel);
    return channels;
}

// Checks the request and the rate, then leaves the decision to onPublish, whose answer goes to
// completePublish. Passing the publish rate ends the session, while passing the subscribe rate is
// answered with an error.
void Client::publishCommand(const protocol::Command& cmd) {
    const auto& req = cmd.publish();
    if (req.channel().empty() || req.data().empty()) {
        close(DisconnectBadRequest(), true);
        return;
    }
    // Beyond the rate no person publishes: a flood would crowd the honest
    // messages of its channel out of the application's queues.
    if (!publishBucket_.Take(std::chrono::steady_clock::now())) {
        close(DisconnectPublishRateExceeded(), true);
        return;
    }
    std::function<void(const PublishEvent&, PublishCallback)> handler;
    ClientInfo info;
    {
        std::lock_guard lock(mutex_);
        handler = handlers_.onPublish;
        // No subscription is required at this point: without one the channel info is empty, and
        // the handler decides whether the client may publish.
        const auto it = subscriptions_.find(req.channel());
        info =
            infoLocked(it == subscriptions_.end() ? std::string() : it->second.options.channelInfo);
    }
    if (!handler) {
        writeError(cmd.id(), ErrorNotAvailable());
        return;
    }
    const uint32_t id = cmd.id();
    auto callback = onceOnStrand<PublishReply>(
        weak_from_this(),
        [id, req](const std::shared_ptr<Client>& self, std::expected<PublishReply, Error> result) {
            self->completePublish(id, req, std::move(result));
        },
        events_);
    handler(PublishEvent{req.channel(), req.data(), std::move(info)}, std::move(callback));
}

void Client::completePublish(uint32_t id, const protocol::PublishRequest& req,
                             std::expected<PublishReply, Error> result) {
    if (!result) {
        writeError(id, result.error());
        return;
    }
    // A result set by the handler means that it has taken care of the publication itself; the
    // client then only needs its confirmation.
    if (!result->result) {
        PublishOptions options = result->options;
        {
            std::lock_guard lock(mutex_);
            const auto it = subscriptions_.find(req.channel());
            // Replaces any client info the handler put into the options. It is looked up again
            // because the subscription may have changed while the handler worked.
            options.clientInfo = infoLocked(
                it == subscriptions_.end() ? std::string() : it->second.options.channelInfo);
        }
        if (auto published = node_.Publish(req.channel(), req.data(), options); !published) {
            writeError(id, published.error());
            return;
        }
    }
    protocol::Reply reply;
    reply.set_id(id);
    reply.mutable_publish();
    writeReply(reply);
}

// Serves both presence commands, which differ in handler, query and reply. The check answers
// within its call: an error refuses, an empty result allows.
void Client::presenceCommand(const protocol::Command& cmd, bool stats) {
    const auto& channel = stats ? cmd.presence_stats().channel() : cmd.presence().channel();
    if (channel.empty()) {
        close(DisconnectBadRequest(), true);
        return;
    }
    std::function<std::optional<Error>(const ChannelEvent&)> check;
    {
        std::lock_guard lock(mutex_);
        check = stats ? handlers_.onPresenceStats : handlers_.onPresence;
    }
    // Without a check installed the command is refused, so presence is not shown by default.
    if (!check) {
        writeError(cmd.id(), ErrorNotAvailable());
        return;
    }
    if (auto refused = check(ChannelEvent{channel})) {
        writeError(cmd.id(), *refused);
        return;
    }
    protocol::Reply reply;
    reply.set_id(cmd.id());
    if (stats) {
        auto result = node_.presence().Stats(channel);
        if (!result) {
            writeError(cmd.id(), ErrorInternal());
            return;
        }
        reply.mutable_presence_stats()->set_num_clients(result->numClients);
        reply.mutable_presence_stats()->set_num_users(result->numUsers);
    } else {
        auto result = node_.presence().Presence(channel);
        if (!result) {
            writeError(cmd.id(), ErrorInternal());
            return;
        }
        // Keyed by client id, so a user with two connections appears twice.
        auto* map = reply.mutable_presence()->mutable_presence();
        for (const auto& [clientId, info] : *result) FillClientInfo((*map)[clientId], info);
    }
    writeReply(reply);
}

void Client::historyCommand(const protocol::Command& cmd) {
    const auto& req = cmd.history();
    if (req.channel().empty()) {
        close(DisconnectBadRequest(), true);
        return;
    }
    std::function<std::optional<Error>(const HistoryEvent&)> check;
    {
        std::lock_guard lock(mutex_);
        check = handlers_.onHistory;
    }
    if (!check) {
        writeError(cmd.id(), ErrorNotAvailable());
        return;
    }
    HistoryFilter filter;
    filter.limit = req.limit();
    filter.reverse = req.reverse();
    if (req.has_since()) filter.since = StreamPosition{req.since().offset(), req.since().epoch()};
    // The filter is complete before the check runs, so the handler can refuse by the limit,
    // direction or position the client asked for.
    if (auto refused = check(HistoryEvent{req.channel(), filter})) {
        writeError(cmd.id(), *refused);
        return;
    }
    auto history = node_.broker().History(req.channel(), filter);
    if (!history) {
        writeError(cmd.id(), ErrorInternal());
        return;
    }
    // An offset has a meaning only within its epoch. A request that names another epoch than the
    // stream's is refused, and one without an epoch is accepted as it is.
    if (filter.since && !filter.since->epoch.empty() &&
        filter.since->epoch != history->position.epoch) {
        writeError(cmd.id(), ErrorUnrecoverablePosition());
        return;
    }
    protocol::Reply reply;
    reply.set_id(cmd.id());
    auto* res = reply.mutable_history();
    res->set_epoch(history->position.epoch);
    res->set_offset(history->position.offset);
    for (const auto& pub : history->publications) fillPublication(*res->add_publications(), *pub);
    writeReply(reply);
}

// The client's own renewal with a new token, open to sessions whose connect set clientSideRefresh.
// For the others Tick starts the refresh, through the same handler but without a token.
void Client::refreshCommand(const protocol::Command& cmd) {
    std::function<void(const RefreshEvent&, RefreshCallback)> handler;
    bool clientSide;
    {
        std::lock_guard lock(mutex_);
        handler = handlers_.onRefresh;
        clientSide = clientSideRefresh_;
    }
    if (cmd.refresh().token().empty()) {
        close(DisconnectBadRequest(), true);
        return;
    }
    if (!handler || !clientSide) {
        writeError(cmd.id(), ErrorNotAvailable());
        return;
    }
    const uint32_t id = cmd.id();
    auto callback = onceOnStrand<RefreshReply>(
        weak_from_this(),
        [id](const std::shared_ptr<Client>& self, std::expected<RefreshReply, Error> result) {
            self->completeRefresh(id, std::move(result));
        },
        events_);
    handler(RefreshEvent{true, cmd.refresh().token()}, std::move(callback));
}

// id 0: a refresh the node started (server-side), answered to nobody.
void Client::completeRefresh(uint32_t id, std::expected<RefreshReply, Error> result) {
    {
        std::lock_guard lock(mutex_);
        // Cleared before any return, so that Tick can start another refresh when the next expiry
        // comes.
        refreshing_ = false;
        if (closing_) return;
    }
    if (!result) {
        // A client that is refused may try again until Tick closes the session after
        // expiredCloseDelay. A refresh started by the server has nobody to answer, so its failure
        // ends the session.
        if (id != 0)
            writeError(id, result.error());
        else
            close(DisconnectExpired(), true);
        return;
    }
    // An expireAt of 0 means no expiry, so it must not be compared with the clock.
    if (result->expired || (result->expireAt > 0 && secondsUntil(result->expireAt) <= 0)) {
        close(DisconnectExpired(), true);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        expireAt_ = result->expireAt;
        // An empty info keeps the present one. The user id is not changed by a refresh.
        if (!result->info.empty()) connInfo_ = result->info;
    }
    if (id == 0) return;
    protocol::Reply reply;
    reply.set_id(id);
    auto* res = reply.mutable_refresh();
    res->set_version(node_.Options().version);
    if (result->expireAt > 0) {
        res->set_expires(true);
        res->set_ttl(static_cast<uint32_t>(secondsUntil(result->expireAt)));
    }
    writeReply(reply);
}

// Posted by Tick when expireAt_ has passed. With no onRefresh nobody can extend the session, so it
// ends. Otherwise refreshing_ stays set until completeRefresh, which keeps Tick from asking again.
void Client::serverSideRefresh() {
    std::function<void(const RefreshEvent&, RefreshCallback)> handler;
    {
        std::lock_guard lock(mutex_);
        if (closing_) return;
        handler = handlers_.onRefresh;
    }
    if (!handler) {
        close(DisconnectExpired(), true);
        return;
    }
    auto callback = onceOnStrand<RefreshReply>(
        weak_from_this(),
        [](const std::shared_ptr<Client>& self, std::expected<RefreshReply, Error> result) {
            self->completeRefresh(0, std::move(result));
        },
        events_);
    handler(RefreshEvent{false, {}}, std::move(callback));
}

// Posted by Tick. The handler is read here and not carried along, since cleanup may have removed
// it in the meantime.
void Client::alive() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        if (closing_) return;
        handler = handlers_.onAlive;
    }
    if (handler) handler();
}

// --- periodic duties ------------------------------------------------------------

void Client::Tick(SteadyTime now, int64_t unixNow) {
    const auto& options = node_.Options();
    // One action is chosen under the lock and carried out after it, because close() takes mutex_
    // as well. Application work is posted to the strand, so a tick does not wait for handlers.
    enum class Action { none, stale, noPong, expired, refresh };
    Action action = Action::none;
    bool runAlive = false;
    WriteStatus pingStatus = WriteStatus::ok;
    {
        std::lock_guard lock(mutex_);
        if (closing_ || state_ == State::closed) return;
        if (state_ == State::connecting) {
            // Counted from construction and not from the last message, so a client that keeps
            // sending but never gets connected is ended too.
            if (now - createdAt_ >= options.staleCloseDelay) action = Action::stale;
        } else {
            // Any message that arrived since the ping was queued counts as an answer, so a pong
            // still waiting in the backlog does not cost the client its session.
            if (awaitingPong_ && lastSeen_ >= pingQueuedAt_) awaitingPong_ = false;
            if (awaitingPong_ && !pingOut_) {
                // Still behind other frames: the wait has not begun. Once out,
                // it began after the last tick that saw it queued.
                if (transport_->BytesSent() >= pingEnd_)
                    pingOut_ = true;
                else
                    pongWaitFrom_ = now;
            }
            // With a timeout of 10 s, a ping queued at 0 s, still unsent at the tick of 2 s and
            // found sent at 3 s, is counted from 2 s and the session ends from 12 s on.
            if (awaitingPong_ && pingOut_ && now - pongWaitFrom_ >= options.pongTimeout) {
                action = Action::noPong;
            } else if (!awaitingPong_ && options.pingInterval.count() > 0 && now >= nextPingAt_) {
                // Every write of this session goes through its mutex, held
                // here: the count right after the ping is where the ping ends.
                pingStatus = writeFrameLocked(pingFrame(protocol_));
                pingEnd_ = transport_->BytesQueued();
                pingOut_ = false;
                pingQueuedAt_ = now;
                pongWaitFrom_ = now;
                awaitingPong_ = true;
                // Counted from this tick and not from the planned time, so a late tick does not
                // bring two pings close together.
                nextPingAt_ = now + options.pingInterval;
            }
            if (action == Action::none && expireAt_ > 0) {
                const auto delay =
                    std::chrono::duration_cast<std::chrono::seconds>(options.expiredCloseDelay)
                        .count();
                // With expireAt 1000 and a delay of 25, a client that refreshes itself is closed
                // from 1025 on, which leaves it time to send a new token. For the others the
                // server asks the application from 1000 on.
                if (clientSideRefresh_) {
                    if (unixNow >= expireAt_ + delay) action = Action::expired;
                } else if (unixNow >= expireAt_ && !refreshing_) {
                    // Set before the refresh is posted, so that the next tick does not start a
                    // second one.
                    refreshing_ = true;
                    action = Action::refresh;
                }
            }
            if (now >= nextAliveAt_) {
                nextAliveAt_ = now + options.aliveInterval;
                // Only whether there is a handler is noted, which saves posting work for sessions
                // without one.
                runAlive = static_cast<bool>(handlers_.onAlive);
            }
        }
    }
    // An overflow ends the session, so whatever else was chosen in this tick is passed over.
    if (pingStatus == WriteStatus::overflow) {
        close(DisconnectSlow(), false);
        return;
    }
    switch (action) {
        case Action::stale:
            close(disconnectStale(), true);
            return;
        case Action::noPong:
            close(DisconnectNoPong(), true);
            return;
        case Action::expired:
            close(DisconnectExpired(), true);
            return;
        // Does not return as the closing cases do: a session being refreshed goes on, and its
        // alive call may be due in the same tick.
        case Action::refresh: {
            auto self = shared_from_this();
            asio::post(events_, [self] { self->serverSideRefresh(); });
            break;
        }
        case Action::none:
            break;
    }
    if (runAlive) {
        auto self = shared_from_this();
        asio::post(events_, [self] { self->alive(); });
    }
}

}  // namespace realtime
