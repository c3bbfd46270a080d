#pragma once
// The stream of one channel: its epoch, the offset of its last publication and
// the publications still kept for recovery (bounded by count and age).
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "lib/realtime/Types.hpp"

namespace realtime {

class HistoryStream {
  public:
    using Clock = std::chrono::steady_clock;

    explicit HistoryStream(std::string epoch) : epoch_(std::move(epoch)) {}

    // Appends a publication with the next offset. Keeps at most `size`
    // publications, each for `ttl`.
    PublicationPtr Add(Publication publication, size_t size, std::chrono::seconds ttl,
                       Clock::time_point now);

    StreamPosition Top() const { return {offset_, epoch_}; }

    // Publications after filter.since (before it when reverse), at most
    // filter.limit of them (all when negative, none when 0).
    HistoryResult Get(const HistoryFilter& filter, Clock::time_point now);

    // The stream metadata lives until this instant unless renewed.
    void ExtendMeta(Clock::time_point until) {
        if (until > metaExpiresAt_) metaExpiresAt_ = until;
    }
    bool MetaExpired(Clock::time_point now) const { return now >= metaExpiresAt_; }
    bool Empty() const { return items_.empty(); }

  private:
    struct Item {
        PublicationPtr publication;
        Clock::time_point expiresAt;
    };
    void dropExpired(Clock::time_point now);

    std::string epoch_;
    uint64_t offset_ = 0;
    std::deque<Item> items_;
    Clock::time_point metaExpiresAt_{};
};

// Whether a client that last saw `since` has received everything: the history
// starts right after its offset (or it is at the top) and the epoch is the same.
// An empty epoch from the client matches any epoch.
bool IsRecovered(const HistoryResult& history, const StreamPosition& since);

}  // namespace realtime
