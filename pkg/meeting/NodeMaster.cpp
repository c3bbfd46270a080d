#include "pkg/meeting/NodeMaster.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace meeting {

namespace {

struct Slot {
    std::atomic<ChannelPublisher*> current{nullptr};
    std::mutex mutex;                                    // guards kept
    std::vector<std::shared_ptr<ChannelPublisher>> kept;  // set once in the server, a few times in tests
};

// Leaked on purpose: broadcasts may still run while the process exits.
Slot& slot() {
    static auto* instance = new Slot();
    return *instance;
}

}  // namespace

void SetNodeMaster(std::shared_ptr<ChannelPublisher> publisher) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    s.current.store(publisher.get(), std::memory_order_release);
    if (publisher) s.kept.push_back(std::move(publisher));
}

ChannelPublisher* NodeMaster() { return slot().current.load(std::memory_order_acquire); }

}  // namespace meeting
