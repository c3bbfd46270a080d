/*
 * Turns the credential of a request into the account it acts as, and gives the operations an
 * ownership check, a log text for accounts and a meeting lookup. readCredential classifies the
 * secret from the configuration alone; GetApiUserByGuid goes to the database only when that leaves
 * an access key. Code that must not wait can therefore stop after the first step.
 */
#include "pkg/webserver/ApiCallers.hpp"

#include <algorithm>

#include "pkg/Config/Config.hpp"
#include "pkg/sqldb/Queries.hpp"
#include "pkg/utils/MaskedRecord.hpp"
#include "pkg/webserver/ApiOperations.hpp"
#include "pkg/webserver/ApiText.hpp"

namespace webserver {

bool apiNeedsSecret(std::string_view type) {
    const auto& names = Config::Get().Post_method_need_api_secret;
    return std::find(names.begin(), names.end(), type) != names.end();
}

ApiCredential readCredential(std::string_view secret, std::string_view type) {
    ApiCredential credential{ApiCredential::Kind::anonymous, TrimSpace(secret)};
    if (!credential.secret.empty()) {
        const std::string& apiSecret = Config::Get().Api_secret;
        // An unset API secret must never admit anybody.
        const bool isApiSecret =
            !apiSecret.empty() && EqualConstantTime(credential.secret, apiSecret);
        // A mistyped API secret is not refused here: it counts as an access key and fails later,
        // when no account is found for it.
        credential.kind =
            isApiSecret ? ApiCredential::Kind::integration : ApiCredential::Kind::accessKey;
    } else if (apiNeedsSecret(type)) {
        credential.kind = ApiCredential::Kind::refused;
    }
    return credential;
}

std::expected<main::PanelUser, std::string> GetApiUserByGuid(const ApiReqModel& envelope) {
    const auto credential = readCredential(envelope.Secret, envelope.Type);
    switch (credential.kind) {
        case ApiCredential::Kind::integration:
            return IntegrationCaller();
        case ApiCredential::Kind::anonymous:
            return AnonymousCaller();
        case ApiCredential::Kind::refused:
            return std::unexpected(std::string("guid"));
        case ApiCredential::Kind::accessKey:
            break;
    }
    auto account = sqldb::GetPanelUserByGuid(credential.secret);
    // Whatever made the lookup fail, the caller sees the same "notFound".
    if (!account) return std::unexpected(std::string("notFound"));
    return *account;
}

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

// A non-zero role passes for every meeting. Role 0 passes only as the owner: "u1" reaches a
// meeting whose ownerid is "u1", not one of "u2".
bool OwnerRule(const main::PanelUser& caller, const main::MeetInfo& meet) {
    return caller.role() != 0 || meet.ownerid() == caller.id();
}

std::string DescribeAccount(const main::PanelUser& account) {
    main::PanelUser shown = account;
    // Cleared on the copy, so the account passed in keeps its password.
    shown.clear_password();
    return utils::MaskedRecord(shown);
}

std::expected<main::MeetInfo, std::string> ReadMeetInfo(int32_t id) {
    // Id 0 is refused without a query.
    if (id == 0) return std::unexpected(std::string("record not found"));
    auto meet = sqldb::GetMeetInfo(id);
    if (!meet) return std::unexpected(meet.error().message);
    return std::move(*meet);
}

}  // namespace webserver
