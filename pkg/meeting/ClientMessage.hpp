#pragma once
// One inbound real-time request on its way from the sender's connection to
// its meeting's dispatcher.
#include <memory>

#include "dto/messaging.pb.h"
#include "pkg/meeting/Types.hpp"

namespace meeting {

struct ClientMessage {
    UserPtr User;     // the sender
    MeetingPtr Meet;  // the sender's meeting
    std::shared_ptr<main::MessageRequest> Request;
};

}  // namespace meeting
