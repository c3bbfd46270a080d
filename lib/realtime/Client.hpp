#pragma once
// One connection of the client protocol: its connect handshake, its channel
// subscriptions, its commands and the deliveries to it. Commands and the
// application's handlers run in order on the client's event strand (a strand
// of the node's handler threads); deliveries and Send come from any thread and
// only queue frames on the transport.
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "lib/realtime/ClientHandlers.hpp"
#include "lib/realtime/Errors.hpp"
#include "lib/realtime/NodeLog.hpp"
#include "lib/realtime/TokenBucket.hpp"
#include "lib/realtime/Transport.hpp"
#include "lib/realtime/client.pb.h"

namespace realtime {

class Node;
class PreparedReply;

class Client : public std::enable_shared_from_this<Client> {
  public:
    using Executor = boost::asio::strand<boost::asio::thread_pool::executor_type>;
    using SteadyTime = std::chrono::steady_clock::time_point;

    // Created by Node::NewClient for a transport.
    Client(Node& node, std::shared_ptr<Transport> transport, Executor events);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const std::string& ID() const { return id_; }
    // The secret that lets the emulation endpoint reach this session.
    const std::string& SessionID() const { return session_; }
    std::string UserID() const;
    std::string_view TransportName() const;
    ProtocolType Protocol() const { return protocol_; }
    std::string_view ProtocolName() const { return realtime::ProtocolName(protocol_); }
    ClientInfo Info() const;
    // When the connection expires (Unix seconds), 0 when it does not.
    int64_t ExpiresAt() const;
    // ConnectReply::appState of the accepted connect; set once before the
    // connect handler runs, empty before that.
    const std::any& AppState() const { return appState_; }

    // Attaches the per-client handlers (normally from the connect handler).
    void SetHandlers(ClientHandlers handlers);

    // An asynchronous message to this client only; messages arrive in the order
    // sent. Fails with "client closed" once the connection is ending.
    std::expected<void, Error> Send(std::string data);

    // Closes the connection with the terminal "force disconnect" (3503).
    void Disconnect();
    void Disconnect(const realtime::Disconnect& disconnect);

    bool IsSubscribed(std::string_view channel) const;
    std::vector<std::string> Channels() const;
    // Ends a subscription from the server side; the client is told with an
    // unsubscribe push.
    void Unsubscribe(std::string_view channel);

    // --- for transports and the node -------------------------------------------
    // One message from the transport (or the data of an emulation request).
    // Returns false when the messages not yet handled exceed the node's
    // clientBacklogMaxSize: the transport should stop reading until
    // Transport::ResumeReading, which comes once the backlog is back within it.
    bool HandleMessage(std::string data);
    // Whether the messages not yet handled exceed the bound.
    bool Backlogged() const;
    // The transport has ended the connection.
    void TransportClosed(const realtime::Disconnect& disconnect);
    // gathered: one of a large fan-out (see Transport::WriteGathered).
    void DeliverPublication(std::string_view channel, PreparedReply& reply, uint64_t offset,
                            bool gathered = false);
    void DeliverJoinLeave(std::string_view channel, PreparedReply& reply, bool gathered = false);
    // Periodic duties: pings, missing pongs, expiry, stale handshakes, alive.
    void Tick(SteadyTime now, int64_t unixNow);

  private:
    enum class State { connecting, connected, closed };
    struct Subscription {
        enum class Phase { pending, syncing, live };
        Phase phase = Phase::pending;
        uint64_t generation = 0;
        SubscribeOptions options;
        // Deliveries that arrive while the subscribe result is being prepared,
        // with their offsets; sent after the result.
        std::vector<std::pair<Frame, uint64_t>> pending;
    };

    template <typename F>
    void runOnStrand(F&& f);
    void processMessage(const std::string& data);
    void messageHandled(size_t cost);
    bool handleCommand(protocol::Command& cmd);
    void connectCommand(const protocol::Command& cmd);
    void subscribeCommand(const protocol::Command& cmd);
    void completeSubscribe(uint32_t id, const protocol::SubscribeRequest& req, uint64_t generation,
                           std::expected<SubscribeOptions, Error> result);
    void unsubscribeCommand(const protocol::Command& cmd);
    void publishCommand(const protocol::Command& cmd);
    void completePublish(uint32_t id, const protocol::PublishRequest& req,
                         std::expected<PublishReply, Error> result);
    void presenceCommand(const protocol::Command& cmd, bool stats);
    void historyCommand(const protocol::Command& cmd);
    void refreshCommand(const protocol::Command& cmd);
    void completeRefresh(uint32_t id, std::expected<RefreshReply, Error> result);
    void serverSideRefresh();
    void alive();

    bool removeSubscription(const std::string& channel, const UnsubscribeEvent& event);
    void rollbackSubscription(const std::string& channel, bool registered,
                              const SubscribeOptions& options);
    void cleanup(const realtime::Disconnect& disconnect);
    void close(const realtime::Disconnect& disconnect, bool flush);

    void writeReply(const protocol::Reply& reply);
    void writeError(uint32_t id, const Error& error);
    WriteStatus writeFrameLocked(const Frame& frame, bool gathered = false);
    ClientInfo infoLocked(const std::string& chanInfo) const;
    void log(LogLevel level, std::string message, const realtime::Disconnect* disconnect = nullptr);

    Node& node_;
    std::shared_ptr<Transport> transport_;
    Executor events_;
    const std::string id_;
    const std::string session_;
    const ProtocolType protocol_;

    mutable std::mutex mutex_;
    State state_ = State::connecting;
    bool closing_ = false;
    std::string userId_;
    std::string connInfo_;
    int64_t expireAt_ = 0;
    bool clientSideRefresh_ = false;
    bool refreshing_ = false;
    ClientHandlers handlers_;
    std::unordered_map<std::string, Subscription, StringHash, std::equal_to<>> subscriptions_;
    uint64_t nextGeneration_ = 0;
    SteadyTime createdAt_;
    SteadyTime lastSeen_;
    SteadyTime nextPingAt_{};
    SteadyTime pingQueuedAt_{};
    bool awaitingPong_ = false;
    // The pong time-out counts from when the ping went out, not from when it
    // was queued behind other frames: pingEnd_ is where the ping ends in the
    // transport's byte count, pongWaitFrom_ the last tick it was still queued.
    uint64_t pingEnd_ = 0;
    bool pingOut_ = false;
    SteadyTime pongWaitFrom_{};
    SteadyTime nextAliveAt_{};

    bool cleanedUp_ = false;  // event strand only
    std::any appState_;       // written once, before the connect handler
    std::atomic<size_t> backlog_{0};
    // Event strand only.
    TokenBucket publishBucket_;
    TokenBucket subscribeBucket_;
};

}  // namespace realtime
