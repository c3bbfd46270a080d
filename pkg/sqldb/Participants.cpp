/*
 * Stores, reads, lists and updates participant seats. Writes go through the shared insert, save
 * and update helpers, while the lookup by join key asks the database object itself, since its row
 * comes joined with the meeting. Failures are returned to the caller, except by the permission
 * update, which has no result to return.
 */
#include "pkg/sqldb/Access.hpp"
#include "pkg/sqldb/Queries.hpp"

namespace sqldb {

Result<void> AddParticipant(main::UserRoom& seat) {
    auto done = insertRecord(seat);
    if (done) LOG("add Participant to db : ", seat.id());
    return done;
}

Result<main::UserRoom> GetParticipant(const std::string& pid) {
    // A join key is a credential: an empty one matches no seat.
    if (pid.empty()) {
        db::Error error = db::Error::NotFound();
        LOG(error);
        return std::unexpected(error);
    }
    auto database = GetDb();
    if (!database) return std::unexpected(database.error());
    main::UserRoom seat;
    auto done = (*database)->firstJoined(seat, "MeetInfo", {db::Eq("PID", pid)});
    if (!done) {
        LOG(done.error());
        return std::unexpected(done.error());
    }
    return seat;
}

Result<ListResult<main::UserRoom>> ParticipantList(int32_t page, int32_t meetID,
                                                   const std::string& panelUserID,
                                                   const std::string& sortBy,
                                                   const std::string& sortDir, int32_t size) {
    Filters filters;
    filters.number("MeetInfoID", meetID).account("PanelUserID", panelUserID);
    // Copied before the IsHidden condition is added, so the total rests on meeting and account
    // alone while the listed rows must also be visible. With ten matching seats, two of them
    // hidden, the total is 10 and the pages hold 8. Taking the copy after the next statement would
    // make the total 8.
    const db::Conditions counted = filters.conditions();
    filters.always("IsHidden", false);
    return PagedList<main::UserRoom>({page, size, sortBy, sortDir, true}, filters.conditions(),
                                     counted);
}

Result<void> UpdateParticipant(main::UserRoom& seat) {
    auto done = saveRecord(seat);
    if (done) LOG("update  to db : ", seat.id());
    return done;
}

void SetParticipantsPermission(int32_t meetID, const std::string& permissionText) {
    // The role condition alone would touch the role-0 seats of every meeting;
    // without a meeting the update counts as one without conditions.
    if (meetID == 0) {
        LOG(db::Error::Refused("WHERE conditions required"));
        return;
    }
    (void)updateRecords<main::UserRoom>(
        {{"PermissionStr", permissionText}},
        {db::Eq("MeetInfoID", meetID), db::Eq("JoinRole", int32_t{0})});
}

}  // namespace sqldb
