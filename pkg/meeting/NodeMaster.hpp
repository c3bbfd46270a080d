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
std::shared_ptr<ChannelPublisher> NodeMaster();

}  // namespace meeting
