#pragma once
// The process-wide target of meeting broadcasts: empty until the real-time
// node runs, then set once.
#include <expected>
#include <memory>
#include <string>

namespace meeting {

class ChannelPublisher {
public:
    virtual ~ChannelPublisher() = default;
    // One publication to every subscriber of the channel.
    virtual std::expected<void, std::string> Publish(const std::string& channel, std::string data) = 0;
};

void SetNodeMaster(std::shared_ptr<ChannelPublisher> publisher);
// The target set last, or null. Every target ever set is kept until the
// process ends, so the pointer stays valid after a later SetNodeMaster: every
// broadcast of every meeting reads it, and a shared reference count touched by
// all dispatcher threads at once would cost more than the publication itself.
ChannelPublisher* NodeMaster();

}  // namespace meeting
