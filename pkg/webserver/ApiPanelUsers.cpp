// Panel accounts: login, registration, password change, account edit and the
// account list. An account's GUID is its access key; every change of the
// account draws a new one, which ends the access of the previous one.
#include "pkg/logger/Log.hpp"
#include "pkg/sqldb/Queries.hpp"
#include "pkg/utils/MaskedRecord.hpp"
#include "pkg/utils/UniqueId.hpp"
#include "pkg/webserver/ApiOperations.hpp"
#include "pkg/webserver/ApiSupport.hpp"
#include "pkg/webserver/ApiText.hpp"
#include "pkg/webserver/LoginThrottle.hpp"
#include "pkg/webserver/PasswordPool.hpp"

namespace webserver {

namespace {

constexpr std::size_t kAccountTextLength = 49;
constexpr std::size_t kMinPasswordLength = 4;
constexpr std::size_t kChangedPasswordLength = 20;

// A hash made on the password pool; an error too when the pool is busy.
db::Result<std::string> hashPassword(std::string_view password) {
    auto hash = HashOnPool(password);
    // A busy pool becomes an ordinary error, so callers stop before they write anything to the
    // database.
    if (!hash) return std::unexpected(db::Error{db::Error::Kind::refused, "password work is busy"});
    return std::move(*hash);
}

// Shared by the login, registration and edit replies. It sends the access key, which the client
// needs after each of these, and leaves out the password hash.
template <typename Reply>
void fillAccount(Reply& reply, const main::PanelUser& account) {
    reply.set_id(account.id());
    reply.set_guid(account.guid());
    reply.set_name(account.name());
    reply.set_username(account.username());
    reply.set_role(account.role());
}

// The request is taken by value: the password is cleared in a copy made for the log, and the
// caller's request still has it for checking or hashing.
template <typename Request>
std::string withoutPassword(Request request) {
    request.clear_password();
    return utils::MaskedRecord(request);
}

}  // namespace

// Meant for an account whose password is still plain text. It has to run before hashing, because
// cutting a stored hash to 49 code points could make it useless.
main::PanelUser& validatePanelUserData(main::PanelUser& account) {
    account.set_username(CutAndTrim(account.username(), kAccountTextLength));
    account.set_password(CutAndTrim(account.password(), kAccountTextLength));
    account.set_name(CutAndTrim(account.name(), kAccountTextLength));
    return account;
}

main::PanelUser registerRequestToPanelUser(const main::RegisterRequest& request) {
    main::PanelUser account;
    account.set_guid(utils::NewSecretId());
    account.set_id(utils::NewId());
    account.set_name(request.name());
    account.set_username(request.username());
    account.set_password(request.password());
    // The role is fixed here and not read from the request, so registration cannot produce an
    // administrator.
    account.set_role(0);
    return validatePanelUserData(account);
}

main::LoginResponse HandleLogin(const std::string& data, std::string_view address) {
    main::LoginResponse reply;
    reply.set_status("badRequest");
    main::LoginRequest request;
    if (!DecodeRequest(data, request)) return reply;
    LOG("login   user request:", withoutPassword(request));

    auto& throttle = Logins();
    // Asked before the account is read or a password checked, so a refused attempt costs neither
    // database nor password work.
    if (throttle.Refuses(request.username(), address)) {
        LOG("login refused for a while after repeated failures");
        reply.set_status("error");
        return reply;
    }
    auto account = sqldb::GetPanelUser(request.username());
    if (!account) {
        // A failed read says nothing about the name or password, so it is not counted as a failed
        // login. An unknown name is counted, below.
        if (!account.error().isNotFound()) {
            reply.set_status("dbError");
            return reply;
        }
        throttle.Failed(request.username(), address);
        reply.set_status("userNameNotFound");
        return reply;
    }
    // The result has three states: empty when the pool is busy, otherwise true or false. Only
    // false counts as a failure, so load on the server does not lock anybody out.
    const auto matches = CheckOnPool(account->password(), request.password());
    if (!matches) {
        LOG("login not checked: password work is busy");
        reply.set_status("error");
        return reply;
    }
    if (!*matches) {
        throttle.Failed(request.username(), address);
        reply.set_status("passNotMatch");
        return reply;
    }
    // Only the user name is passed, not the address, so this call cannot tell the throttle which
    // address succeeded.
    throttle.Succeeded(request.username());
    reply.set_status("ok");
    fillAccount(reply, *account);
    return reply;
}

main::RegisterResponse HandleRegister(const std::string& data) {
    main::RegisterResponse reply;
    reply.set_status("badRequest");
    main::RegisterRequest request;
    if (!DecodeRequest(data, request)) return reply;
    LOG("add  user:", withoutPassword(request));

    main::PanelUser account = registerRequestToPanelUser(request);
    // Looks up the name as prepared, which is the one that would be stored: " ann " is refused
    // when "ann" exists.
    if (sqldb::GetPanelUser(account.username())) {
        reply.set_status("userExist");
        return reply;
    }
    // Hashing comes after the name test, so a taken name costs no password work. When it fails,
    // the reply keeps its initial badRequest.
    auto hash = hashPassword(account.password());
    if (!hash) return reply;
    main::PanelUser stored = account;
    stored.set_password(*hash);
    if (!sqldb::AddPanelUser(stored)) return reply;

    reply.set_status("ok");
    fillAccount(reply, stored);
    return reply;
}

main::ChangePasswordResponse changePassword(const std::string& data,
                                            const main::PanelUser& caller) {
    main::ChangePasswordResponse reply;
    reply.set_status("badRequest");
    main::ChangePasswordRequest request;
    if (!DecodeRequest(data, request)) return reply;
    // The minimum is counted in code points, not bytes: two letters of two bytes each count as 2
    // and are refused.
    if (CountCodePoints(request.password()) < kMinPasswordLength) return reply;
    const std::string password = CutAndTrim(request.password(), kChangedPasswordLength);
    // Only a panel account has a password: not the anonymous or the integration caller.
    if (caller.guid().empty()) return reply;

    auto hash = hashPassword(password);
    if (!hash) return reply;
    // Starts from the caller's own record, so the id, names and role are written back unchanged
    // and only the hash and the access key differ.
    main::PanelUser account = caller;
    account.set_password(*hash);
    account.set_guid(utils::NewSecretId());
    if (!sqldb::EditPanelUser(account)) return reply;

    reply.set_status("ok");
    // Clears the hash from the copy that goes into the reply, after the database write that needed
    // it. The new access key stays in, since the previous one has just stopped working.
    account.clear_password();
    *reply.mutable_user() = std::move(account);
    return reply;
}

main::EditPanelUserResponse EditPaneUser(const std::string& data, const main::PanelUser& caller) {
    main::EditPanelUserResponse reply;
    reply.set_status("badRequest");
    main::EditPanelUserRequest request;
    if (!DecodeRequest(data, request)) return reply;
    // The request names the account twice, by id and by guid, and the record to change is found by
    // guid. Role 0 must therefore pass both tests: its own id sent with the guid of another
    // account passes this one and is stopped by the one after the read.
    if (caller.role() == 0 && request.id() != caller.id()) return reply;
    auto target = sqldb::GetPanelUserByGuid(request.guid());
    if (!target) return reply;
    if (caller.role() == 0 && target->id() != caller.id()) return reply;

    main::PanelUser account = std::move(*target);
    account.set_username(CutAndTrim(request.username(), kAccountTextLength));
    account.set_name(CutAndTrim(request.name(), kAccountTextLength));
    // The key is replaced even when only a name changes, so the client has to continue with the
    // one fillAccount puts in the reply.
    account.set_guid(utils::NewSecretId());
    // A stored hash is kept as it is; only a new password is normalised and hashed.
    if (!request.password().empty()) {
        auto hash = hashPassword(CutAndTrim(request.password(), kAccountTextLength));
        if (!hash) return reply;
        account.set_password(*hash);
    }
    // All changes go out in this single write. A busy pool has already returned above, so new
    // names are not saved without the new password that came with them.
    if (!sqldb::EditPanelUser(account)) return reply;

    reply.set_status("ok");
    fillAccount(reply, account);
    reply.set_editmyaccount(request.editmyaccount());
    return reply;
}

main::PanelUserListResponse panelUserList(const std::string& data, const main::PanelUser& caller) {
    LOG("get active  meet list request : ", DescribeAccount(caller));
    main::PanelUserListResponse reply;
    reply.set_status("no");
    main::PanelUserListRequest request;
    // An unreadable request and a caller of role 0 both get "no", before the database is asked.
    if (!DecodeRequest(data, request) || caller.role() == 0) return reply;
    DefaultSort(request);
    auto list = sqldb::GetPanelUserList(request.page(), request.sortby(), request.sortdir(),
                                        request.size());
    if (!list) return reply;
    reply.set_status("ok");
    reply.set_count(list->total);
    for (auto& account : list->rows) {
        // Each row is cleared before it is moved into the reply, so the password hashes do not
        // leave the server.
        account.clear_password();
        *reply.add_data() = std::move(account);
    }
    return reply;
}

}  // namespace webserver
