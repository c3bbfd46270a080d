/*
 * Keeps a channel's recent publications in a deque ordered by offset and answers range queries on
 * it. Add numbers and stores, Get reads out, and both drop expired items from the front;
 * IsRecovered then judges a forward Get result against the client's position. Nothing here locks,
 * and Get modifies the deque, so concurrent calls need synchronisation outside.
 */
#include "lib/realtime/HistoryStream.hpp"

#include <algorithm>

namespace realtime {

PublicationPtr HistoryStream::Add(Publication publication, size_t size, std::chrono::seconds ttl,
                                  Clock::time_point now) {
    // The first publication gets offset 1, so a top of 0 means nothing was published yet. Dropping
    // items never lowers the counter.
    publication.offset = ++offset_;
    auto stored = std::make_shared<const Publication>(std::move(publication));
    items_.push_back({stored, now + ttl});
    while (items_.size() > size) items_.pop_front();
    dropExpired(now);
    return stored;
}

void HistoryStream::dropExpired(Clock::time_point now) {
    // Items are in offset order; a publication with a longer ttl behind an
    // expired one keeps the expired one alive until it goes too, which only
    // keeps history longer, never makes it inconsistent.
    while (!items_.empty() && items_.front().expiresAt <= now) items_.pop_front();
}

HistoryResult HistoryStream::Get(const HistoryFilter& filter, Clock::time_point now) {
    dropExpired(now);
    HistoryResult result;
    // Filled in before the limit is looked at, so a limit of 0 still reports the current top.
    result.position = Top();
    if (filter.limit == 0) return result;
    const size_t limit = filter.limit < 0 ? items_.size() : static_cast<size_t>(filter.limit);

    if (!filter.reverse) {
        auto it = items_.begin();
        if (filter.since) {
            it = std::find_if(items_.begin(), items_.end(), [&](const Item& item) {
                // Only offsets are compared here; the epoch is left to IsRecovered.
                return item.publication->offset > filter.since->offset;
            });
        }
        for (; it != items_.end() && result.publications.size() < limit; ++it)
            result.publications.push_back(it->publication);
        return result;
    }
    auto it = items_.rbegin();
    if (filter.since) {
        it = std::find_if(items_.rbegin(), items_.rend(), [&](const Item& item) {
            return item.publication->offset < filter.since->offset;
        });
    }
    for (; it != items_.rend() && result.publications.size() < limit; ++it)
        result.publications.push_back(it->publication);
    return result;
}

bool IsRecovered(const HistoryResult& history, const StreamPosition& since) {
    const bool sameEpoch = since.epoch.empty() || since.epoch == history.position.epoch;
    if (!sameEpoch) return false;
    if (history.publications.empty()) return history.position.offset == since.offset;
    // With since at 5, a first item of 6 leaves no gap, while 7 means that 6 is already gone.
    return history.publications.front()->offset == since.offset + 1;
}

}  // namespace realtime
