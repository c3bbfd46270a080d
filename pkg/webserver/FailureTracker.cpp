/*
 * Counts failures per key and works out how long each key stays refused. A list ordered by latest
 * failure holds the entries, and a hash index of views into their keys finds them. Both change
 * together under one mutex.
 */
#include "pkg/webserver/FailureTracker.hpp"

#include <algorithm>

namespace webserver {

namespace {
std::string_view cut(std::string_view key) {
    return key.substr(0, FailureTracker::kKeyLength);
}
}  // namespace

bool FailureTracker::expired(const Entry& entry, Clock::time_point now) const {
    return now >= entry.refusedUntil && now - entry.lastFailure >= limits_.forgetAfter;
}

// Needs the mutex held. The index goes first because its key is a view into the entry's string.
void FailureTracker::eraseLocked(Entries::iterator at) {
    index_.erase(std::string_view(at->key));
    entries_.erase(at);
}

bool FailureTracker::Refused(std::string_view key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto found = index_.find(cut(key));
    if (found == index_.end()) return false;
    if (expired(*found->second, now)) {
        eraseLocked(found->second);
        return false;
    }
    return now < found->second->refusedUntil;
}

void FailureTracker::Failed(std::string_view key, Clock::time_point now) {
    key = cut(key);
    std::lock_guard lock(mutex_);
    auto found = index_.find(key);
    Entries::iterator entry;
    if (found != index_.end()) {
        entry = found->second;
        if (expired(*entry, now)) entry->failures = 0;
        // Moves the entry to the front without copying it, so the index's iterator and key view
        // stay valid.
        entries_.splice(entries_.begin(), entries_, entry);
    } else {
        // Room first: keys nobody failed with for long, then the oldest.
        while (!entries_.empty() &&
               (entries_.size() >= limits_.maxKeys || expired(entries_.back(), now)))
            eraseLocked(std::prev(entries_.end()));
        entries_.push_front(
            Entry{.key = std::string(key), .failures = 0, .lastFailure = {}, .refusedUntil = {}});
        entry = entries_.begin();
        index_.emplace(std::string_view(entry->key), entry);
    }
    entry->failures += 1;
    entry->lastFailure = now;
    const int beyond = entry->failures - limits_.freeFailures;
    if (beyond >= 0) {
        auto refusal = limits_.firstRefusal;
        // With 5 free failures and 5 s, the fifth failure refuses for 5 s, the sixth for 10 s and
        // the thirteenth for the 15 minute cap instead of 1280 s. Stopping at the cap also keeps
        // the doubling from overflowing.
        for (int i = 0; i < beyond && refusal < limits_.longestRefusal; ++i) refusal *= 2;
        entry->refusedUntil = now + std::min(refusal, limits_.longestRefusal);
    }
}

void FailureTracker::Forget(std::string_view key) {
    std::lock_guard lock(mutex_);
    const auto found = index_.find(cut(key));
    if (found != index_.end()) eraseLocked(found->second);
}

std::size_t FailureTracker::Size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace webserver
