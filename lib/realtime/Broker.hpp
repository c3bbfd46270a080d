#pragma once
// Delivery of publications and join/leave events between the nodes serving a
// channel, and the channel streams kept for recovery. The in-memory broker
// serves one process; a shared broker (Redis) implements the same interface.
#include <expected>
#include <string>
#include <string_view>

#include "lib/realtime/Errors.hpp"
#include "lib/realtime/Types.hpp"

namespace realtime {

// What a broker hands back to the node for local delivery.
class BrokerEventHandler {
  public:
    virtual ~BrokerEventHandler() = default;
    // Called in publication order for a channel.
    virtual void HandlePublication(std::string_view channel, const PublicationPtr& publication) = 0;
    virtual void HandleJoin(std::string_view channel, const ClientInfo& info) = 0;
    virtual void HandleLeave(std::string_view channel, const ClientInfo& info) = 0;
};

class Broker {
  public:
    virtual ~Broker() = default;

    // Starts delivering events to handler; called once by the node before use.
    virtual std::expected<void, Error> Run(BrokerEventHandler& handler) = 0;

    // Publishes data to the channel; with history options the publication is
    // appended to the channel stream and gets the next offset. Returns the
    // stream position after the publication (empty without history).
    virtual std::expected<StreamPosition, Error> Publish(std::string_view channel, std::string data,
                                                         const PublishOptions& options) = 0;
    virtual std::expected<void, Error> PublishJoin(std::string_view channel,
                                                   const ClientInfo& info) = 0;
    virtual std::expected<void, Error> PublishLeave(std::string_view channel,
                                                    const ClientInfo& info) = 0;

    // The node has its first subscriber of the channel, or lost its last one.
    virtual std::expected<void, Error> Subscribe(std::string_view channel) = 0;
    virtual std::expected<void, Error> Unsubscribe(std::string_view channel) = 0;

    // The channel stream: its current position and the publications the filter
    // asks for. Creates the stream metadata (epoch) when there is none.
    virtual std::expected<HistoryResult, Error> History(std::string_view channel,
                                                        const HistoryFilter& filter) = 0;
    virtual std::expected<void, Error> RemoveHistory(std::string_view channel) = 0;
};

}  // namespace realtime
