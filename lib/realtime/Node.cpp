/*
 * Ties clients, broker, presence and handler threads together. Publications go from Publish to the
 * broker and come back through the Handle functions, which pass them to the hub for broadcast. Run
 * starts the broker, then the thread pool and a repeating timer that ticks the clients; Shutdown
 * disconnects the clients and waits for the pool. The client and session maps share one mutex, and
 * loops over clients use a snapshot so that it isn't held while client code runs.
 */
#include "lib/realtime/Node.hpp"

#include <boost/asio/post.hpp>

#include "lib/ids/UniqueId.hpp"
#include "lib/realtime/MemoryBroker.hpp"
#include "lib/realtime/MemoryPresenceManager.hpp"

namespace realtime {

namespace asio = boost::asio;

namespace {

unsigned handlerThreadCount(unsigned configured) {
    if (configured > 0) return configured;
    // Twice the hardware threads, but at least 4: 8 give 16, while 1 or an unknown count, reported
    // as 0, gives 4.
    return std::max(4u, 2 * std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

Node::Node(NodeOptions options) : options_(std::move(options)), id_(ids::NewId()) {
    broker_ = options_.broker;
    if (!broker_) {
        MemoryBroker::Options brokerOptions;
        // Applies to the default broker only; one passed in the options keeps its own settings.
        brokerOptions.historyMetaTtl = options_.historyMetaTtl;
        broker_ = std::make_shared<MemoryBroker>(std::move(brokerOptions));
    }
    presence_ = options_.presenceManager ? options_.presenceManager
                                         : std::make_shared<MemoryPresenceManager>();
}

Node::~Node() {
    Shutdown();
    // The timer uses the pool's executor, so it has to go before the pool.
    timer_.reset();
    pool_.reset();
}

std::expected<void, Error> Node::Run() {
    // Calling Run on a running node succeeds without effect. After Shutdown the pool still exists
    // and Run is refused, but a failed broker start leaves no pool, so Run can be tried again.
    if (running_) return {};
    // A node runs once: sessions keep references to its handler threads.
    if (pool_) return std::unexpected(ErrorNotAvailable());
    if (auto started = broker_->Run(*this); !started) {
        Log(LogLevel::error, "error running broker", {{"error", started.error().message}});
        return std::unexpected(started.error());
    }
    pool_ = std::make_unique<asio::thread_pool>(handlerThreadCount(options_.handlerThreads));
    timer_ = std::make_unique<asio::steady_timer>(pool_->get_executor());
    // Set once the pool exists, because NewClient takes its executor as soon as this is true, and
    // before the first tick, which gives up when it is false.
    running_ = true;
    scheduleTick();
    Log(LogLevel::debug, "node started", {{"node", id_}});
    return {};
}

void Node::Shutdown() {
    // The exchange lets a single caller through. Shutdown must not run on a handler thread, since
    // the join below waits for those threads.
    if (!running_.exchange(false)) return;
    for (const auto& client : snapshot()) client->Disconnect(DisconnectShutdown());
    // A pending wait counts as work for the pool, so without the cancel the join would last until
    // the next tick was due.
    asio::post(pool_->get_executor(), [this] { timer_->cancel(); });
    // Lets the clean-up of every session run before the threads stop. The pool
    // itself stays until the node goes: late events of sessions still post to it.
    pool_->join();
}

void Node::scheduleTick() {
    timer_->expires_after(options_.tickInterval);
    timer_->async_wait([this](const boost::system::error_code& ec) {
        if (ec || !running_) return;
        tick();
        // Re-armed only after the tick is done, so ticks never overlap and their spacing is the
        // interval plus the time a tick takes.
        scheduleTick();
    });
}

void Node::tick() {
    // Both clocks are read once per round, so every client is given the same times.
    const auto now = std::chrono::steady_clock::now();
    const auto unixNow = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    for (const auto& client : snapshot()) client->Tick(now, unixNow);
}

// The shared pointers keep the clients alive for the caller even if ForgetClient removes them
// meanwhile.
std::vector<std::shared_ptr<Client>> Node::snapshot() const {
    std::lock_guard lock(clientsMutex_);
    std::vector<std::shared_ptr<Client>> clients;
    clients.reserve(clients_.size());
    for (const auto& [key, client] : clients_) clients.push_back(client);
    return clients;
}

std::shared_ptr<Client> Node::NewClient(std::shared_ptr<Transport> transport) {
    if (!running_) return nullptr;
    // The strand runs a client's handlers one at a time although the pool has several threads. The
    // entry in clients_ keeps the client alive until ForgetClient.
    auto client = std::make_shared<Client>(*this, std::move(transport),
                                           asio::make_strand(pool_->get_executor()));
    std::lock_guard lock(clientsMutex_);
    clients_.emplace(client.get(), client);
    return client;
}

void Node::ClientConnected(const std::shared_ptr<Client>& client) {
    std::lock_guard lock(clientsMutex_);
    // Sessions hold weak references, so this map doesn't prolong a client's life, and FindSession
    // returns null for one that is gone.
    sessions_[client->SessionID()] = client;
}

void Node::ForgetClient(const Client* client) {
    std::lock_guard lock(clientsMutex_);
    sessions_.erase(client->SessionID());
    clients_.erase(client);
}

std::shared_ptr<Client> Node::FindSession(std::string_view session) const {
    std::lock_guard lock(clientsMutex_);
    const auto it = sessions_.find(std::string(session));
    return it == sessions_.end() ? nullptr : it->second.lock();
}

size_t Node::NumClients() const {
    std::lock_guard lock(clientsMutex_);
    return clients_.size();
}

// Goes through all clients, as there is no index by user. Moving out of the loop is fine because
// the snapshot is a private copy.
std::vector<std::shared_ptr<Client>> Node::UserClients(std::string_view userId) const {
    std::vector<std::shared_ptr<Client>> result;
    for (auto& client : snapshot())
        if (client->UserID() == userId) result.push_back(std::move(client));
    return result;
}

void Node::DisconnectUser(std::string_view userId, const Disconnect& disconnect) {
    for (const auto& client : UserClients(userId)) client->Disconnect(disconnect);
}

std::expected<StreamPosition, Error> Node::Publish(std::string_view channel, std::string data,
                                                   const PublishOptions& options) {
    if (!running_) return std::unexpected(ErrorNotAvailable());
    if (channel.empty()) return std::unexpected(ErrorBadRequest());
    return broker_->Publish(channel, std::move(data), options);
}

std::expected<std::map<std::string, ClientInfo>, Error> Node::Presence(std::string_view channel) {
    return presence_->Presence(channel);
}

std::expected<realtime::PresenceStats, Error> Node::PresenceStats(std::string_view channel) {
    return presence_->Stats(channel);
}

std::expected<HistoryResult, Error> Node::History(std::string_view channel,
                                                  const HistoryFilter& filter) {
    return broker_->History(channel, filter);
}

// With the in-memory broker this runs on the publisher's thread, and for stored publications under
// the shard lock, so slow work here holds up other channels of that shard.
void Node::HandlePublication(std::string_view channel, const PublicationPtr& publication) {
    hub_.BroadcastPublication(channel, publication);
}

void Node::HandleJoin(std::string_view channel, const ClientInfo& info) {
    hub_.BroadcastJoin(channel, info);
}

void Node::HandleLeave(std::string_view channel, const ClientInfo& info) {
    hub_.BroadcastLeave(channel, info);
}

bool Node::Logs(LogLevel level) const {
    // Nothing is logged without a handler, and the level none silences every message.
    return options_.logHandler && level >= options_.logLevel && options_.logLevel != LogLevel::none;
}

void Node::Log(LogLevel level, std::string message,
               std::vector<std::pair<std::string, std::string>> fields) {
    if (!Logs(level)) return;
    options_.logHandler(LogEntry{level, std::move(message), std::move(fields)});
}

}  // namespace realtime
