/*
 * Declares a presence store for one process, split into shards so that operations on channels in
 * different shards don't wait for each other.
 */
#pragma once
#include <array>
#include <mutex>
#include <unordered_map>

#include "lib/realtime/PresenceManager.hpp"

namespace realtime {

class MemoryPresenceManager final : public PresenceManager {
  public:
    std::expected<std::map<std::string, ClientInfo>, Error> Presence(
        std::string_view channel) override;
    std::expected<PresenceStats, Error> Stats(std::string_view channel) override;
    std::expected<void, Error> Add(std::string_view channel, const ClientInfo& info) override;
    std::expected<void, Error> Remove(std::string_view channel, std::string_view clientId) override;

  private:
    struct Shard {
        std::mutex mutex;
        // Channel to client id to client info. Access needs the mutex, and a channel has no entry
        // once its last client is removed.
        std::unordered_map<std::string, std::map<std::string, ClientInfo>> channels;
    };
    static constexpr size_t kShards = 32;
    Shard& shardFor(std::string_view channel);

    std::array<Shard, kShards> shards_;
};

}  // namespace realtime
