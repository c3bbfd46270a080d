#pragma once
// The target of meeting broadcasts: the real-time node, lent by the services
// record once the node runs (tests lend a fake). Until then broadcasts find no
// target and are logged and dropped.
#include <expected>
#include <memory>
#include <string>

#include "lib/lifetime/Slot.hpp"

namespace meeting {

class ChannelPublisher {
  public:
    virtual ~ChannelPublisher() = default;
    // One publication to every subscriber of the channel.
    virtual std::expected<void, std::string> Publish(const std::string& channel,
                                                     std::string data) = 0;
};

[[nodiscard]] lifetime::Lease LendNodeMaster(ChannelPublisher& publisher);
// The lent target, or null. A plain pointer read: every broadcast of every
// meeting reads it, and a shared reference count touched by all dispatcher
// threads at once would cost more than the publication itself. The owner
// stops every broadcasting thread before it takes the target back.
ChannelPublisher* NodeMaster();

}  // namespace meeting
