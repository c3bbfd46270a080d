/*
 * Books recordings, marks them finished and lists them. Finishing is a read followed by an update:
 * the seat's row is loaded, completed in memory, and its non-zero fields are written back under
 * its id. The two steps share no transaction here, so a change made to the row between them can be
 * overwritten with the values read earlier.
 */
#include <ctime>

#include "pkg/sqldb/Access.hpp"
#include "pkg/sqldb/Queries.hpp"

namespace sqldb {

namespace {
// Completed value of a recording whose file is final.
constexpr int32_t kRecordCompleted = 5;
}  // namespace

Result<void> AddRecord(main::RecordDbItem& item) {
    auto done = insertRecord(item);
    if (done) LOG("add record item to db :: meet ", item.meetid());
    return done;
}

Result<void> CompletedRecordItem(const std::string& seatID) {
    auto database = GetDb();
    if (!database) return std::unexpected(database.error());
    main::RecordDbItem item;
    if (auto read = (*database)->first(item, Filters().text("UserId", seatID).conditions());
        !read) {
        // A failed read ends in a log line and a successful result, whether or not the row exists;
        // only a missing database or a failed update reaches the caller as an error.
        LOG("CompletedRecordItem error in get record item ");
        return {};
    }
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    item.set_completed(kRecordCompleted);
    item.set_completedtime(now);
    // The difference keeps its low 32 bits: booked at 1000 and finished at 1090 gives 90. Beyond
    // 2147483647 the value turns negative.
    item.set_duration(static_cast<int32_t>(
        static_cast<uint32_t>(static_cast<uint64_t>(now - item.inserttime()))));

    // The row is updated with the record's non-zero fields, by its id.
    const db::TableSchema* table = (*database)->table(main::RecordDbItem::descriptor());
    // Zero, false and empty fields are left out, so their columns keep what is stored. A recording
    // finished in the second it was booked has duration 0, and its duration column is not touched.
    db::Assignments assignments;
    for (const db::Column& column : table->columns()) {
        // The key selects the row in the update below and is never assigned.
        if (column.primaryKey) continue;
        const auto* reflection = item.GetReflection();
        // Protobuf reflection ends the process when a getter does not fit the field's type, so the
        // getter must follow the column kind.
        switch (column.kind) {
            case db::ColumnKind::boolean:
                if (reflection->GetBool(item, column.field))
                    assignments.emplace_back(column.name, true);
                break;
            case db::ColumnKind::int32:
                if (int32_t v = reflection->GetInt32(item, column.field))
                    assignments.emplace_back(column.name, v);
                break;
            case db::ColumnKind::int64:
                if (int64_t v = reflection->GetInt64(item, column.field))
                    assignments.emplace_back(column.name, v);
                break;
            case db::ColumnKind::string:
                if (const std::string& v = reflection->GetString(item, column.field); !v.empty())
                    assignments.emplace_back(column.name, v);
                break;
        }
    }
    auto updated = updateRecords<main::RecordDbItem>(assignments, {db::Eq("ID", item.id())});
    if (!updated) return std::unexpected(updated.error());
    LOG("update record item to db :: meet ", item.meetid());
    return {};
}

Result<ListResult<main::RecordDbItem>> RecordFileList(int32_t page, int32_t meetID,
                                                      const std::string& panelUserID,
                                                      const std::string& sortBy,
                                                      const std::string& sortDir, int32_t size) {
    // One set of conditions serves both rows and total, so every counted recording can be listed.
    const auto where =
        Filters().number("MeetId", meetID).account("PanelUserID", panelUserID).conditions();
    return PagedList<main::RecordDbItem>({page, size, sortBy, sortDir}, where, where);
}

}  // namespace sqldb
