#pragma once
// The extension points of the node: what the application decides when a
// client connects, and per client when it subscribes, publishes, refreshes
// or goes away. Handlers of one client run one at a time in event order on the
// node's handler threads (never on the I/O threads), so a handler may wait for
// a database; different clients run in parallel.
//
// Handlers that answer a command receive a callback. Calling it answers the
// command; it may be called later and from any thread. A publish callback that
// is never called leaves the publication unanswered: the node neither
// acknowledges nor forwards it.
#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "lib/realtime/Errors.hpp"
#include "lib/realtime/Protocol.hpp"
#include "lib/realtime/Types.hpp"

namespace realtime {

class Client;

// --- connecting -------------------------------------------------------------

struct ConnectEvent {
    std::string clientId;
    std::string token;
    std::string data;  // payload the client sent with its connect command
    std::string name;
    std::string version;
    std::map<std::string, std::string> headers;
    std::string transportName;
    ProtocolType protocol = ProtocolType::json;
};

struct Credentials {
    std::string userId;    // identifies the client from now on
    int64_t expireAt = 0;  // Unix seconds; 0: the connection never expires
    std::string info;      // connection info shown to others in presence and join/leave
};

struct ConnectReply {
    Credentials credentials;
    std::string data;  // returned to the client with the connect result
    // The client refreshes its expiring connection itself (refresh command);
    // otherwise the node asks the refresh handler when the connection expires.
    bool clientSideRefresh = false;
    // What the connecting handler found out about the client, handed to the
    // connect handler through Client::AppState(); kept by the session and
    // never sent, so that it may hold what no peer is to see.
    std::any appState;
};

// A refused connection: an Error is answered to the connect command (the
// client library retries codes below 100 and temporary errors), a Disconnect
// closes the connection with that code.
using Rejection = std::variant<Error, Disconnect>;

using ConnectingHandler =
    std::function<std::expected<ConnectReply, Rejection>(const ConnectEvent&)>;
// Called for each accepted client once the connect result is sent; the place
// to attach the client's handlers with Client::SetHandlers.
using ConnectHandler = std::function<void(const std::shared_ptr<Client>&)>;

// --- per client ---------------------------------------------------------------

struct SubscribeEvent {
    std::string channel;
    std::string token;
    std::string data;
    bool positioned = false;
    bool recoverable = false;
    bool joinLeave = false;
};

struct SubscribeOptions {
    bool emitPresence = false;    // keep the client in the channel presence
    bool emitJoinLeave = false;   // publish join and leave events of this client
    bool pushJoinLeave = false;   // send join and leave events of the channel to this client
    bool enableRecovery = false;  // positions in the subscribe result, recovery on resubscribe
    bool enablePositioning = false;
    std::string data;         // initial data delivered with the subscribe result
    std::string channelInfo;  // shown to others in presence and join/leave
};

using SubscribeCallback = std::function<void(std::expected<SubscribeOptions, Error>)>;

struct UnsubscribeEvent {
    std::string channel;
    bool serverSide = false;
    uint32_t code = 0;
    std::string reason;
};

struct PublishEvent {
    std::string channel;
    std::string data;
    ClientInfo info;
};

struct PublishReply {
    PublishOptions options;  // history options of the publication (client info is set by the node)
    // Set when the application published the data itself; the node then only
    // acknowledges the command.
    std::optional<StreamPosition> result;
};

using PublishCallback = std::function<void(std::expected<PublishReply, Error>)>;

struct RefreshEvent {
    bool clientSideRefresh = false;
    std::string token;  // the client's new token (client-side refresh only)
};

struct RefreshReply {
    bool expired = false;  // the connection ends with "connection expired"
    int64_t expireAt = 0;  // new expiry, Unix seconds; 0: never
    std::string info;      // new connection info, when not empty
};

using RefreshCallback = std::function<void(std::expected<RefreshReply, Error>)>;

struct ChannelEvent {
    std::string channel;
};

struct HistoryEvent {
    std::string channel;
    HistoryFilter filter;
};

struct MessageEvent {
    std::string data;
};

// Every field may stay empty. Commands whose handler is missing are answered
// with "not available" (subscribe, publish, refresh, presence, history).
struct ClientHandlers {
    std::function<void()> onAlive;  // periodically while connected
    std::function<void(const Disconnect&)> onDisconnect;
    std::function<void(const SubscribeEvent&, SubscribeCallback)> onSubscribe;
    std::function<void(const UnsubscribeEvent&)> onUnsubscribe;
    std::function<void(const PublishEvent&, PublishCallback)> onPublish;
    std::function<void(const RefreshEvent&, RefreshCallback)> onRefresh;
    // Permission checks for reading presence and history: an error refuses.
    std::function<std::optional<Error>(const ChannelEvent&)> onPresence;
    std::function<std::optional<Error>(const ChannelEvent&)> onPresenceStats;
    std::function<std::optional<Error>(const HistoryEvent&)> onHistory;
    std::function<void(const MessageEvent&)> onMessage;  // asynchronous message from the client
};

}  // namespace realtime
