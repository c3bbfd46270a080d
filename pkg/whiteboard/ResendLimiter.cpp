#include "pkg/whiteboard/ResendLimiter.hpp"

namespace whiteboard {

bool ResendLimiter::allow(const meeting::UserPtr& user, int64_t fileId, const std::string& docId,
                          std::chrono::milliseconds interval, Clock::time_point now) {
    std::lock_guard lock(Mu);
    std::erase_if(sent, [&](const auto& entry) {
        return entry.second.user.expired() || now - entry.second.at >= interval;
    });
    // An entry of the same address but of a connection that is gone was
    // dropped above, so a new connection at that address starts afresh.
    const auto [it, inserted] = sent.try_emplace(Key{user.get(), fileId, docId}, Sent{user, now});
    return inserted;
}

size_t ResendLimiter::size() const {
    std::lock_guard lock(Mu);
    return sent.size();
}

}  // namespace whiteboard
