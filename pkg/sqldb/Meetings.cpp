/*
 * Adds, saves, finds and lists meetings, logging after a successful write or find.
 */
#include "pkg/sqldb/Access.hpp"
#include "pkg/sqldb/Queries.hpp"
#include "pkg/utils/MaskedRecord.hpp"

namespace sqldb {

Result<void> AddMeetInfo(main::MeetInfo& meet) {
    auto done = insertRecord(meet);
    if (done) LOG("add to meetInfo db : ", meet.id());
    return done;
}

Result<void> EditMeetInfo(main::MeetInfo& meet) {
    auto done = saveRecord(meet);
    if (done) LOG("update  to db : ", meet.id());
    return done;
}

Result<main::MeetInfo> GetMeetInfo(int32_t id) {
    auto meet = firstRecord<main::MeetInfo>(Filters().number("ID", id).conditions());
    // The record is logged through MaskedRecord, not directly; the caller still gets it as read.
    if (meet) LOG("found meet in db ", utils::MaskedRecord(*meet));
    return meet;
}

Result<ListResult<main::MeetInfo>> MeetInfoList(const std::string& ownerID, int32_t page,
                                                const std::string& sortBy,
                                                const std::string& sortDir, int32_t size) {
    // An ownerID that is empty or "all" adds no condition, so meetings of every owner are listed
    // and counted.
    const auto where = Filters().account("OwnerID", ownerID).conditions();
    return PagedList<main::MeetInfo>({page, size, sortBy, sortDir}, where, where);
}

}  // namespace sqldb
