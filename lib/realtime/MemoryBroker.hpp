#pragma once
// Broker for a single node: delivers straight to the node and keeps channel
// streams in process memory. Stream metadata (epoch and top offset) lives for
// historyMetaTtl after the last publication or read, so clients reconnecting
// within that time can still tell whether they missed anything.
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "lib/realtime/Broker.hpp"
#include "lib/realtime/HistoryStream.hpp"

namespace realtime {

class MemoryBroker final : public Broker {
  public:
    using Clock = HistoryStream::Clock;

    struct Options {
        std::chrono::seconds historyMetaTtl{24 * 3600};
        // Time source, replaceable in tests.
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
        // Generates epochs; a new stream gets a new one.
        std::function<std::string()> newEpoch;
    };

    MemoryBroker();
    explicit MemoryBroker(Options options);

    std::expected<void, Error> Run(BrokerEventHandler& handler) override;
    std::expected<StreamPosition, Error> Publish(std::string_view channel, std::string data,
                                                 const PublishOptions& options) override;
    std::expected<void, Error> PublishJoin(std::string_view channel,
                                           const ClientInfo& info) override;
    std::expected<void, Error> PublishLeave(std::string_view channel,
                                            const ClientInfo& info) override;
    std::expected<void, Error> Subscribe(std::string_view) override { return {}; }
    std::expected<void, Error> Unsubscribe(std::string_view) override { return {}; }
    std::expected<HistoryResult, Error> History(std::string_view channel,
                                                const HistoryFilter& filter) override;
    std::expected<void, Error> RemoveHistory(std::string_view channel) override;

    // Streams currently held (tests and diagnostics).
    size_t StreamCount() const;

  private:
    struct Shard {
        mutable std::mutex mutex;
        std::unordered_map<std::string, std::unique_ptr<HistoryStream>> streams;
        Clock::time_point nextSweep{};
    };
    static constexpr size_t kShards = 32;

    Shard& shardFor(std::string_view channel);
    // The live stream of a channel, created when missing or expired. Shard locked.
    HistoryStream& streamLocked(Shard& shard, std::string_view channel, Clock::time_point now);
    void sweepLocked(Shard& shard, Clock::time_point now);

    Options options_;
    BrokerEventHandler* handler_ = nullptr;
    std::array<Shard, kShards> shards_;
};

}  // namespace realtime
