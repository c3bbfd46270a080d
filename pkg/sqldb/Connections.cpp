/*
 * Inserts connection rows and lists them page by page, with the same conditions for the rows and
 * for the total.
 */
#include "pkg/sqldb/Access.hpp"
#include "pkg/sqldb/Queries.hpp"

namespace sqldb {

Result<void> AddConnection(main::Connection& connection) {
    return insertRecord(connection);
}

Result<ListResult<main::Connection>> ConnectionList(const std::string& status, int32_t page,
                                                    int32_t meetID, const std::string& panelUserID,
                                                    const std::string& sortBy, int32_t size,
                                                    const std::string& sortDir) {
    // A meetID of 0, an empty status, or a panelUserID that is empty or "all" adds no condition.
    // Declared auto, where copies the conditions; a reference would outlive the temporary Filters.
    const auto where = Filters()
                           .number("MeetInfoID", meetID)
                           .text("Status", status)
                           .account("PanelUserID", panelUserID)
                           .conditions();
    return PagedList<main::Connection>({page, size, sortBy, sortDir}, where, where);
}

}  // namespace sqldb
