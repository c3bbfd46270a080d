#include "pkg/meeting/NodeMaster.hpp"

#include <atomic>

namespace meeting {

namespace {
// Written once at start-up (and by tests), read by every broadcast.
std::atomic<std::shared_ptr<ChannelPublisher>>& slot() {
    static auto* instance = new std::atomic<std::shared_ptr<ChannelPublisher>>();
    return *instance;
}
}  // namespace

void SetNodeMaster(std::shared_ptr<ChannelPublisher> publisher) { slot().store(std::move(publisher)); }

std::shared_ptr<ChannelPublisher> NodeMaster() { return slot().load(); }

}  // namespace meeting
