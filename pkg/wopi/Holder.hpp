#pragma once
// The participants behind office access: the seat that asks for a token, and
// the holder of a token when the office server uses it.
#include <optional>
#include <string>

#include "pkg/meeting/Types.hpp"
#include "pkg/wopi/AccessToken.hpp"

namespace wopi {

// A connected participant of a live meeting.
struct Seat {
    meeting::MeetingPtr meet;
    meeting::UserPtr user;
};

// The participant of live meeting `meetId` whose seat's join key is
// `joinKey`, compared in constant time; nothing for an empty or unknown key
// or a meeting that is not live and running. Blocks on the store lock.
std::optional<Seat> findSeatByKey(int32_t meetId, const std::string& joinKey);

// Who uses a token now, as the office server is told.
struct Holder {
    std::string userId;  // the participant id, never the join key
    std::string name;
    bool canWrite = false;
};

// While the token's participant is connected to its live meeting, its name
// and its office permission as they are now; otherwise (the participant left,
// the meeting was unloaded) as they were when the token was issued, so an
// editor closing after its participant still saves. Blocks on the store lock.
Holder holderOf(const TokenGrant& grant);

}  // namespace wopi
