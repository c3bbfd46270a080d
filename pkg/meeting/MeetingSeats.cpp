// The seat records of a meeting's users (block flag, connection record),
// which the meeting's lock guards.
#include "pkg/meeting/Meeting.hpp"
#include "pkg/meeting/User.hpp"

namespace meeting {

std::optional<main::UserRoom> Meeting::BlockSeat(const User& user) {
    std::lock_guard lock(Mu);
    if (!user.UserRoom) return std::nullopt;
    user.UserRoom->set_block(true);
    return *user.UserRoom;
}

main::Connection Meeting::ConnectionOf(const User& user) const {
    std::lock_guard lock(Mu);
    return user.UserRoom ? user.UserRoom->connection() : main::Connection();
}

}  // namespace meeting
