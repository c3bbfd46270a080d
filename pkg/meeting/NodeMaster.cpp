/*
 * Holds the one slot through which the broadcast target is lent by its owner and looked up.
 */
#include "pkg/meeting/NodeMaster.hpp"

namespace meeting {

namespace {
lifetime::Slot<ChannelPublisher> lentTarget("meeting::NodeMaster");
}  // namespace

lifetime::Lease LendNodeMaster(ChannelPublisher& publisher) {
    return lentTarget.lend(publisher);
}

ChannelPublisher* NodeMaster() {
    return lentTarget.find();
}

}  // namespace meeting
