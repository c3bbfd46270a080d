#pragma once
// The real-time node: the process-wide owner of client sessions, channels,
// broker and presence. Transports hand their connections to it (NewClient);
// the application configures it through NodeOptions and talks to clients
// through the handlers and the Client and Node operations.
#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "lib/realtime/Broker.hpp"
#include "lib/realtime/Client.hpp"
#include "lib/realtime/ClientHandlers.hpp"
#include "lib/realtime/Hub.hpp"
#include "lib/realtime/NodeLog.hpp"
#include "lib/realtime/PresenceManager.hpp"
#include "lib/realtime/TokenBucket.hpp"

namespace realtime {

struct NodeOptions {
    std::string version;  // reported to clients in the connect result

    ConnectingHandler onConnecting;  // required: without it every connect is refused
    ConnectHandler onConnect;

    // Entries at logLevel and above go to logHandler: by default into the
    // standard log as "<message>: map[<fields>]".
    LogLevel logLevel = LogLevel::info;
    LogHandler logHandler = StandardLogHandler;

    // How long a channel's stream position (epoch, top offset) is kept after
    // its last publication or read.
    std::chrono::seconds historyMetaTtl{24 * 3600};

    // Server pings; a client that sends nothing within pongTimeout after a ping
    // is disconnected with "no pong".
    std::chrono::milliseconds pingInterval{25000};
    std::chrono::milliseconds pongTimeout{8000};
    // A connection that sends no valid connect command within this time is closed.
    std::chrono::milliseconds staleCloseDelay{25000};
    // Grace after expiry for a client that refreshes itself.
    std::chrono::milliseconds expiredCloseDelay{25000};
    // How often the alive handler runs for a connected client.
    std::chrono::milliseconds aliveInterval{27000};
    // Granularity of the periodic duties above.
    std::chrono::milliseconds tickInterval{1000};

    size_t clientQueueMaxSize = 1024 * 1024;  // bytes waiting for a slow client
    // Bytes a client has sent that its session has not handled yet; while over
    // it the transport stops reading from the connection (0: no bound). A
    // message counts its size plus a fixed overhead, so floods of tiny
    // messages are bounded too.
    size_t clientBacklogMaxSize = 1024 * 1024;
    // Publications per connection: a client over this rate is disconnected
    // with "publish rate exceeded" (4500, terminal). The default leaves room
    // for a whiteboard stroke sent at pointer rate; no person typing or
    // clicking comes near it.
    RateLimit clientPublishLimit{100, 200};
    // Subscribe commands per connection that reach the subscribe handler;
    // beyond the rate they are answered "too many requests" (111).
    RateLimit clientSubscribeLimit{2, 10};
    size_t channelMaxLength = 255;
    size_t clientChannelLimit = 128;

    // Threads running the handlers; 0 picks twice the cores (at least 4).
    unsigned handlerThreads = 0;

    // Engines; in-memory ones when empty.
    std::shared_ptr<Broker> broker;
    std::shared_ptr<PresenceManager> presenceManager;
};

class Node final : private BrokerEventHandler {
  public:
    explicit Node(NodeOptions options = {});
    ~Node() override;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Starts the broker, the handler threads and the periodic duties.
    std::expected<void, Error> Run();
    // Disconnects every client with "shutdown" (the client library reconnects)
    // and stops the handler threads.
    void Shutdown();
    bool Running() const { return running_; }

    const std::string& ID() const { return id_; }
    const NodeOptions& Options() const { return options_; }

    // Delivers one publication to every client subscribed to the channel.
    std::expected<StreamPosition, Error> Publish(std::string_view channel, std::string data,
                                                 const PublishOptions& options = {});
    std::expected<std::map<std::string, ClientInfo>, Error> Presence(std::string_view channel);
    std::expected<realtime::PresenceStats, Error> PresenceStats(std::string_view channel);
    std::expected<HistoryResult, Error> History(std::string_view channel,
                                                const HistoryFilter& filter);

    std::vector<std::shared_ptr<Client>> UserClients(std::string_view userId) const;
    void DisconnectUser(std::string_view userId, const Disconnect& disconnect);
    size_t NumClients() const;
    size_t NumSubscribers(std::string_view channel) const { return hub_.NumSubscribers(channel); }

    // --- for transports ---------------------------------------------------------
    // A session for a new connection; the transport feeds it messages.
    std::shared_ptr<Client> NewClient(std::shared_ptr<Transport> transport);
    // The connected client of an emulation session.
    std::shared_ptr<Client> FindSession(std::string_view session) const;

    // --- for client sessions ------------------------------------------------------
    Hub& hub() { return hub_; }
    Broker& broker() { return *broker_; }
    PresenceManager& presence() { return *presence_; }
    void ClientConnected(const std::shared_ptr<Client>& client);
    void ForgetClient(const Client* client);
    bool Logs(LogLevel level) const;
    void Log(LogLevel level, std::string message,
             std::vector<std::pair<std::string, std::string>> fields = {});

  private:
    void HandlePublication(std::string_view channel, const PublicationPtr& publication) override;
    void HandleJoin(std::string_view channel, const ClientInfo& info) override;
    void HandleLeave(std::string_view channel, const ClientInfo& info) override;

    void scheduleTick();
    void tick();
    std::vector<std::shared_ptr<Client>> snapshot() const;

    NodeOptions options_;
    const std::string id_;
    std::shared_ptr<Broker> broker_;
    std::shared_ptr<PresenceManager> presence_;
    Hub hub_;
    std::unique_ptr<boost::asio::thread_pool> pool_;
    std::unique_ptr<boost::asio::steady_timer> timer_;
    std::atomic<bool> running_{false};

    mutable std::mutex clientsMutex_;
    std::unordered_map<const Client*, std::shared_ptr<Client>> clients_;
    std::unordered_map<std::string, std::weak_ptr<Client>> sessions_;
};

}  // namespace realtime
