/*
 * Numbers stop attempts and lets one per meeting go ahead, with a mutex guarding counter and map
 * together.
 */
#include "pkg/desktopStream/StopGenerations.hpp"

namespace desktopStream {

uint64_t StopGenerations::Begin(int32_t meetId) {
    std::lock_guard lock(mutex_);
    latest_[meetId] = ++counter_;
    return counter_;
}

bool StopGenerations::TakeIfLatest(int32_t meetId, uint64_t generation) {
    std::lock_guard lock(mutex_);
    const auto found = latest_.find(meetId);
    // If attempts 4 and 5 are begun for one meeting, 4 fails here and leaves 5 recorded.
    if (found == latest_.end() || found->second != generation) return false;
    latest_.erase(found);
    return true;
}

uint64_t StopGenerations::Current() const {
    std::lock_guard lock(mutex_);
    return counter_;
}

StopGenerations& Generations() {
    static auto* instance = new StopGenerations();
    return *instance;
}

}  // namespace desktopStream
