#include "pkg/sqldb/Queries.hpp"
#include "pkg/utils/MaskedRecord.hpp"
#include "pkg/webserver/ApiOperations.hpp"

namespace webserver {

main::PanelUser IntegrationCaller() {
    main::PanelUser caller;
    caller.set_id("apiuser");
    caller.set_role(1);
    return caller;
}

main::PanelUser AnonymousCaller() {
    main::PanelUser caller;
    caller.set_id("tmpuser");
    caller.set_role(0);
    return caller;
}

bool OwnerRule(const main::PanelUser& caller, const main::MeetInfo& meet) {
    return caller.role() != 0 || meet.ownerid() == caller.id();
}

std::string DescribeAccount(const main::PanelUser& account) {
    main::PanelUser shown = account;
    shown.clear_password();
    return utils::MaskedRecord(shown);
}

std::expected<main::MeetInfo, std::string> ReadMeetInfo(int32_t id) {
    if (id == 0) return std::unexpected(std::string("record not found"));
    auto meet = sqldb::GetMeetInfo(id);
    if (!meet) return std::unexpected(meet.error().message);
    return std::move(*meet);
}

}  // namespace webserver
