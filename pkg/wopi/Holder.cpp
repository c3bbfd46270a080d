/*
 * Finds the participant behind office access in the live meeting. findSeatByKey walks a running
 * meeting's users for the one whose join key matches; holderOf goes the other way, from the seat
 * id kept in an issued token to the participant's present name and permission.
 */
#include "pkg/wopi/Holder.hpp"

#include "pkg/MeetService/MeetStore.hpp"
#include "pkg/meeting/Meeting.hpp"
#include "pkg/meeting/User.hpp"
#include "pkg/webserver/ApiText.hpp"

namespace wopi {

std::optional<Seat> findSeatByKey(int32_t meetId, const std::string& joinKey) {
    if (joinKey.empty()) return std::nullopt;
    auto meet = MeetService::GET(meetId);
    // An ended meeting hands out no more tokens.
    if (!meet || (*meet)->GetStatus() != "run") return std::nullopt;
    const auto users = (*meet)->Users.Snapshot();
    for (const auto& [id, user] : *users) {
        // An entry without a room or participant is no match, and skipping it keeps pid() from
        // being read through a null pointer.
        if (!user || !user->UserRoom || !user->Participant) continue;
        if (webserver::EqualConstantTime(joinKey, user->UserRoom->pid())) return Seat{*meet, user};
    }
    return std::nullopt;
}

Holder holderOf(const TokenGrant& grant) {
    // The token's own values stand on every early return below; name and write permission are
    // replaced together or not at all.
    Holder holder{grant.seatId, grant.name, grant.canWrite};
    auto meet = MeetService::GET(grant.meetId);
    if (!meet) return holder;
    auto user = (*meet)->GetUser(grant.seatId);
    if (!user || !*user) return holder;
    if (const auto permission = (*meet)->PermissionOf(**user)) {
        holder.canWrite = permission->office();
        holder.name = (*user)->Participant->name();
    }
    return holder;
}

}  // namespace wopi
