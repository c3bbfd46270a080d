/*
 * Stores channel history in sharded maps and hands events to the handler on the calling thread. A
 * channel's hash picks its shard, whose mutex guards the streams in it. Publishing with history
 * stores and delivers under that lock, while publications without history, joins and leaves reach
 * the handler without it. Run must have set the handler first, or the publishing calls return an
 * internal error. Expired streams are removed in passing by later calls, with no timer involved.
 */
#include "lib/realtime/MemoryBroker.hpp"

#include "lib/ids/UniqueId.hpp"

namespace realtime {

namespace {
// How often a shard looks for streams whose metadata expired.
constexpr auto kSweepInterval = std::chrono::seconds(60);
}  // namespace

MemoryBroker::MemoryBroker() : MemoryBroker(Options{}) {}

MemoryBroker::MemoryBroker(Options options) : options_(std::move(options)) {
    // Options may come with empty functions, and calling an empty std::function throws. newEpoch
    // has no default in the struct, so it is filled in here.
    if (!options_.now) options_.now = [] { return Clock::now(); };
    if (!options_.newEpoch) options_.newEpoch = [] { return ids::NewId(); };
}

std::expected<void, Error> MemoryBroker::Run(BrokerEventHandler& handler) {
    // Only the address is kept, so the handler must outlive its use by this broker.
    handler_ = &handler;
    return {};
}

MemoryBroker::Shard& MemoryBroker::shardFor(std::string_view channel) {
    return shards_[std::hash<std::string_view>{}(channel) % kShards];
}

// The returned reference is good only while the shard stays locked, since a sweep or RemoveHistory
// may destroy the stream afterwards. The sweep runs before the lookup because erasing could
// invalidate the iterator.
HistoryStream& MemoryBroker::streamLocked(Shard& shard, std::string_view channel,
                                          Clock::time_point now) {
    sweepLocked(shard, now);
    auto it = shard.streams.find(std::string(channel));
    // An expired stream can still be in the map between sweeps: one that expires 10 seconds after
    // a sweep may stay for another 50. It is replaced here, so its old epoch isn't continued.
    if (it == shard.streams.end() || it->second->MetaExpired(now)) {
        auto stream = std::make_unique<HistoryStream>(options_.newEpoch());
        if (it == shard.streams.end())
            it = shard.streams.emplace(std::string(channel), std::move(stream)).first;
        else
            it->second = std::move(stream);
    }
    it->second->ExtendMeta(now + options_.historyMetaTtl);
    return *it->second;
}

void MemoryBroker::sweepLocked(Shard& shard, Clock::time_point now) {
    // Limits the full pass over the shard to one per interval: after a sweep at second 100, calls
    // before second 160 return here.
    if (now < shard.nextSweep) return;
    shard.nextSweep = now + kSweepInterval;
    std::erase_if(shard.streams, [&](const auto& entry) { return entry.second->MetaExpired(now); });
}

std::expected<StreamPosition, Error> MemoryBroker::Publish(std::string_view channel,
                                                           std::string data,
                                                           const PublishOptions& options) {
    if (!handler_) return std::unexpected(ErrorInternal());
    Publication publication;
    publication.data = std::move(data);
    publication.info = options.clientInfo;
    publication.tags = options.tags;

    // Both limits must be positive for the publication to be stored. Otherwise it is only
    // delivered, and the caller gets a default position.
    if (options.historySize > 0 && options.historyTtl.count() > 0) {
        auto& shard = shardFor(channel);
        // Delivery happens under the shard lock so that subscribers see the
        // offsets of a channel in increasing order.
        std::lock_guard lock(shard.mutex);
        const auto now = options_.now();
        auto& stream = streamLocked(shard, channel, now);
        auto stored =
            stream.Add(std::move(publication), options.historySize, options.historyTtl, now);
        // The handler must not call back into this broker for a channel of the same shard, because
        // the mutex isn't recursive.
        handler_->HandlePublication(channel, stored);
        return stream.Top();
    }
    handler_->HandlePublication(channel,
                                std::make_shared<const Publication>(std::move(publication)));
    return StreamPosition{};
}

std::expected<void, Error> MemoryBroker::PublishJoin(std::string_view channel,
                                                     const ClientInfo& info) {
    if (!handler_) return std::unexpected(ErrorInternal());
    handler_->HandleJoin(channel, info);
    return {};
}

std::expected<void, Error> MemoryBroker::PublishLeave(std::string_view channel,
                                                      const ClientInfo& info) {
    if (!handler_) return std::unexpected(ErrorInternal());
    handler_->HandleLeave(channel, info);
    return {};
}

std::expected<HistoryResult, Error> MemoryBroker::History(std::string_view channel,
                                                          const HistoryFilter& filter) {
    auto& shard = shardFor(channel);
    std::lock_guard lock(shard.mutex);
    const auto now = options_.now();
    // Reading creates a missing stream too, so a channel nobody has published to counts in
    // StreamCount afterwards.
    return streamLocked(shard, channel, now).Get(filter, now);
}

std::expected<void, Error> MemoryBroker::RemoveHistory(std::string_view channel) {
    auto& shard = shardFor(channel);
    std::lock_guard lock(shard.mutex);
    // The epoch goes with the stream, so the next use of the channel starts under a newly
    // generated one.
    shard.streams.erase(std::string(channel));
    return {};
}

// Shards are locked one after another, so under concurrent use the sum is no exact snapshot. It
// includes expired streams not yet swept.
size_t MemoryBroker::StreamCount() const {
    size_t count = 0;
    for (const auto& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        count += shard.streams.size();
    }
    return count;
}

}  // namespace realtime
