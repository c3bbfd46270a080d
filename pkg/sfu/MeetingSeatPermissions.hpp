#pragma once
// The embedded media server's view of the live meetings: what a participant
// may publish is its current permission set in its meeting (a moderator's
// change included), read from the meeting store without waiting for it.
#include "lib/janus/SeatPermissions.hpp"

namespace sfu {

class MeetingSeatPermissions : public janus::SeatPermissions {
  public:
    std::optional<janus::MediaAllowance> allowance(const std::string& room,
                                                   const std::string& seat) const override;
};

}  // namespace sfu
