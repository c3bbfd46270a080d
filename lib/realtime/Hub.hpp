#pragma once
// The node's channels: which local clients subscribe to each, and the fan-out
// of publications and join/leave events to them.
#include <array>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/realtime/Types.hpp"

namespace realtime {

class Client;

class Hub {
  public:
    // Returns true when the client is the channel's first subscriber.
    bool AddSubscriber(std::string_view channel, const std::shared_ptr<Client>& client);
    // Returns true when the channel lost its last subscriber.
    bool RemoveSubscriber(std::string_view channel, const Client* client);
    size_t NumSubscribers(std::string_view channel) const;
    size_t NumChannels() const;

    // Deliveries never block and never call back into the hub.
    void BroadcastPublication(std::string_view channel, const PublicationPtr& publication);
    void BroadcastJoin(std::string_view channel, const ClientInfo& info);
    void BroadcastLeave(std::string_view channel, const ClientInfo& info);

    // Up to this many subscribers, a fan-out sends each frame from the
    // publishing thread at once (one system call each, no hop to the
    // connection's writer). A larger one leaves the frames to the writers:
    // they send in parallel with the fan-out and gather the frames of
    // publications that follow quickly into one write.
    static constexpr size_t kDirectFanOut = 100;

  private:
    // The fan-out walks a contiguous list; the index finds an entry for
    // removal, which swaps the last one into its place.
    struct Subscribers {
        std::vector<std::shared_ptr<Client>> list;
        std::unordered_map<const Client*, size_t> index;
    };
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::string, Subscribers, StringHash, std::equal_to<>> channels;
    };
    static constexpr size_t kShards = 64;
    Shard& shardFor(std::string_view channel) const;
    void broadcastJoinLeave(std::string_view channel, const ClientInfo& info, bool join);

    mutable std::array<Shard, kShards> shards_;
};

}  // namespace realtime
