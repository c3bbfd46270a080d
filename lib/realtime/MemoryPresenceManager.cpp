/*
 * Records which clients are present in each channel, in nested maps held in memory. Each operation
 * finds the channel's shard by hash and holds its mutex until it returns. Add creates a channel's
 * entry on demand and Remove drops it with the last client, so readers take a missing entry as an
 * empty channel.
 */
#include "lib/realtime/MemoryPresenceManager.hpp"

#include <set>

namespace realtime {

MemoryPresenceManager::Shard& MemoryPresenceManager::shardFor(std::string_view channel) {
    return shards_[std::hash<std::string_view>{}(channel) % kShards];
}

std::expected<std::map<std::string, ClientInfo>, Error> MemoryPresenceManager::Presence(
    std::string_view channel) {
    auto& shard = shardFor(channel);
    std::lock_guard lock(shard.mutex);
    const auto it = shard.channels.find(std::string(channel));
    if (it == shard.channels.end()) return std::map<std::string, ClientInfo>{};
    // Copied under the lock, so later changes don't touch the caller's map.
    return it->second;
}

std::expected<PresenceStats, Error> MemoryPresenceManager::Stats(std::string_view channel) {
    auto& shard = shardFor(channel);
    std::lock_guard lock(shard.mutex);
    PresenceStats stats;
    const auto it = shard.channels.find(std::string(channel));
    if (it == shard.channels.end()) return stats;
    // Counts a user with several clients once: two clients of one user and one of another make 3
    // clients and 2 users.
    std::set<std::string_view> users;
    for (const auto& [clientId, info] : it->second) users.insert(info.user);
    stats.numClients = static_cast<uint32_t>(it->second.size());
    stats.numUsers = static_cast<uint32_t>(users.size());
    return stats;
}

std::expected<void, Error> MemoryPresenceManager::Add(std::string_view channel,
                                                      const ClientInfo& info) {
    auto& shard = shardFor(channel);
    std::lock_guard lock(shard.mutex);
    // Adding a client again overwrites its info.
    shard.channels[std::string(channel)][info.client] = info;
    return {};
}

std::expected<void, Error> MemoryPresenceManager::Remove(std::string_view channel,
                                                         std::string_view clientId) {
    auto& shard = shardFor(channel);
    std::lock_guard lock(shard.mutex);
    const auto it = shard.channels.find(std::string(channel));
    if (it == shard.channels.end()) return {};
    it->second.erase(std::string(clientId));
    if (it->second.empty()) shard.channels.erase(it);
    return {};
}

}  // namespace realtime
