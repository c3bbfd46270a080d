/*
 * Guards the user's meeting handle with Mu, returning a counted copy so the meeting outlives the
 * lock, and drops a response when no client is set.
 */
#include "pkg/meeting/User.hpp"

#include "dto/RealtimeCodec.hpp"

namespace meeting {

void User::SetMeet(MeetingPtr meet) {
    std::lock_guard lock(Mu);
    Meet = std::move(meet);
}

MeetingPtr User::GetMeet() const {
    std::lock_guard lock(Mu);
    return Meet;
}

void User::SendMessage(const main::MessageResponse& response) const {
    if (!Client) return;
    auto bytes = dto::Encode(response);
    if (!bytes) return;
    (void)Client->Send(std::move(*bytes));
}

}  // namespace meeting
