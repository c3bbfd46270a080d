/*
 * Stores, finds and lists panel accounts. Writes log only the account id, and lookups log the
 * record through MaskedRecord, while the account handed back is not masked.
 */
#include "pkg/sqldb/Access.hpp"
#include "pkg/sqldb/Queries.hpp"
#include "pkg/utils/MaskedRecord.hpp"

namespace sqldb {

Result<void> AddPanelUser(main::PanelUser& account) {
    auto done = insertRecord(account);
    if (done) LOG("add to paneluser db : ", account.id());
    return done;
}

Result<void> EditPanelUser(main::PanelUser& account) {
    auto done = saveRecord(account);
    if (done) LOG("update  to db : ", account.id());
    return done;
}

Result<main::PanelUser> GetPanelUser(const std::string& userName) {
    auto account = firstRecord<main::PanelUser>(Filters().text("UserName", userName).conditions());
    if (account) LOG("found in db ", utils::MaskedRecord(*account));
    return account;
}

Result<main::PanelUser> GetPanelUserByGuid(const std::string& guid) {
    // An access key is a credential: an empty one matches no account.
    if (guid.empty()) {
        // The error is built and logged here because no query runs that could report it.
        db::Error error = db::Error::NotFound();
        LOG(error);
        return std::unexpected(error);
    }
    auto account = firstRecord<main::PanelUser>({db::Eq("GUID", guid)});
    if (account) LOG("found in db ", utils::MaskedRecord(*account));
    return account;
}

Result<ListResult<main::PanelUser>> GetPanelUserList(int32_t page, const std::string& sortBy,
                                                     const std::string& sortDir, int32_t size) {
    // With no conditions in either list, every account is counted and can be paged through.
    return PagedList<main::PanelUser>({page, size, sortBy, sortDir}, {}, {});
}

}  // namespace sqldb
