#pragma once
// Admission and lifetime of a participant's real-time connection: the node's
// on-connecting and on-connect handlers and the per-client handlers that turn
// an admitted connection into a User of its meeting.
//
// The connect token is the join key (PID) of a seat; it is only looked up,
// never shown: a client is identified by its seat's id.
#include <expected>
#include <memory>

#include "lib/lifetime/Lent.hpp"
#include "lib/realtime/Client.hpp"
#include "lib/realtime/ClientHandlers.hpp"
#include "lib/realtime/Node.hpp"
#include "pkg/meeting/ClientHandle.hpp"
#include "pkg/meeting/NodeMaster.hpp"

namespace webserver {

// Installs the two admission handlers and the log hook on the node's options.
void SetupRealtimeNode(realtime::NodeOptions& options);

// Makes the running node the target of every meeting broadcast while the
// returned handle lives.
lifetime::Lent<meeting::ChannelPublisher> UseRealtimeNode(realtime::Node& node);

// Accepts every connect request: looks the seat up by the token; the user id
// is the seat's id (empty for an unknown token), no expiry, and the client
// refreshes its connection itself.
std::expected<realtime::ConnectReply, realtime::Rejection> OnConnecting(
    const realtime::ConnectEvent& event);

// Admits or refuses an accepted client (unknown join key, blocked seat, a
// meeting that cannot be loaded, a full meeting) and attaches its handlers.
void OnConnect(const std::shared_ptr<realtime::Client>& client);

// The node's client as the meeting runtime's connection handle. Holds the
// client weakly: a connection that has gone answers "client closed".
class RealtimeClientHandle final : public meeting::ClientHandle {
  public:
    explicit RealtimeClientHandle(std::weak_ptr<realtime::Client> client)
        : client_(std::move(client)) {}
    std::expected<void, meeting::SendError> Send(std::string data) override;
    void Disconnect() override;
    bool IsSubscribed(std::string_view channel) const override;
    std::string UserID() const override;

  private:
    std::weak_ptr<realtime::Client> client_;
};

// The node as the meeting runtime's broadcast target.
class NodePublisher final : public meeting::ChannelPublisher {
  public:
    explicit NodePublisher(realtime::Node& node) : node_(node) {}
    std::expected<void, std::string> Publish(const std::string& channel, std::string data) override;

  private:
    realtime::Node& node_;
};

}  // namespace webserver
