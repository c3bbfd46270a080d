// Panel accounts: login, registration, password change, account edit and the
// account list. An account's GUID is its access key; every change of the
// account draws a new one, which ends the access of the previous one.
#include <algorithm>
#include <semaphore>
#include <thread>

#include "pkg/logger/Log.hpp"
#include "pkg/sqldb/Password.hpp"
#include "pkg/sqldb/Queries.hpp"
#include "pkg/utils/UniqueId.hpp"
#include "pkg/webserver/ApiOperations.hpp"
#include "pkg/webserver/ApiSupport.hpp"
#include "pkg/webserver/ApiText.hpp"

namespace webserver {

namespace {

constexpr std::size_t kAccountTextLength = 49;
constexpr std::size_t kMinPasswordLength = 4;
constexpr std::size_t kChangedPasswordLength = 20;

// Each Argon2id hash or check takes tens of megabytes for a moment; anonymous
// callers can ask for one (Login, Register), so at most one per core runs at once.
class HashSlot {
  public:
    HashSlot() { slots().acquire(); }
    ~HashSlot() { slots().release(); }
    HashSlot(const HashSlot&) = delete;
    HashSlot& operator=(const HashSlot&) = delete;

  private:
    static std::counting_semaphore<>& slots() {
        static std::counting_semaphore<> instance(
            std::max(1u, std::thread::hardware_concurrency()));
        return instance;
    }
};

db::Result<std::string> hashPassword(std::string_view password) {
    HashSlot slot;
    return sqldb::HashPassword(password);
}

bool checkPassword(std::string_view stored, std::string_view password) {
    HashSlot slot;
    return sqldb::CheckPassword(stored, password);
}

template <typename Reply>
void fillAccount(Reply& reply, const main::PanelUser& account) {
    reply.set_id(account.id());
    reply.set_guid(account.guid());
    reply.set_name(account.name());
    reply.set_username(account.username());
    reply.set_role(account.role());
}

template <typename Request>
std::string withoutPassword(Request request) {
    request.clear_password();
    return request.ShortDebugString();
}

}  // namespace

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
    account.set_role(0);
    return validatePanelUserData(account);
}

main::LoginResponse HandleLogin(const std::string& data) {
    main::LoginResponse reply;
    reply.set_status("badRequest");
    main::LoginRequest request;
    if (!DecodeRequest(data, request)) return reply;
    LOG("login   user request:", withoutPassword(request));

    auto account = sqldb::GetPanelUser(request.username());
    if (!account) {
        reply.set_status("userNameNotFound");
        return reply;
    }
    if (!checkPassword(account->password(), request.password())) {
        reply.set_status("passNotMatch");
        return reply;
    }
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
    if (sqldb::GetPanelUser(account.username())) {
        reply.set_status("userExist");
        return reply;
    }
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
    if (CountCodePoints(request.password()) < kMinPasswordLength) return reply;
    const std::string password = CutAndTrim(request.password(), kChangedPasswordLength);
    // Only a panel account has a password: not the anonymous or the integration caller.
    if (caller.guid().empty()) return reply;

    auto hash = hashPassword(password);
    if (!hash) return reply;
    main::PanelUser account = caller;
    account.set_password(*hash);
    account.set_guid(utils::NewSecretId());
    if (!sqldb::EditPanelUser(account)) return reply;

    reply.set_status("ok");
    account.clear_password();
    *reply.mutable_user() = std::move(account);
    return reply;
}

main::EditPanelUserResponse EditPaneUser(const std::string& data, const main::PanelUser& caller) {
    main::EditPanelUserResponse reply;
    reply.set_status("badRequest");
    main::EditPanelUserRequest request;
    if (!DecodeRequest(data, request)) return reply;
    if (caller.role() == 0 && request.id() != caller.id()) return reply;
    auto target = sqldb::GetPanelUserByGuid(request.guid());
    if (!target) return reply;
    if (caller.role() == 0 && target->id() != caller.id()) return reply;

    main::PanelUser account = std::move(*target);
    account.set_username(CutAndTrim(request.username(), kAccountTextLength));
    account.set_name(CutAndTrim(request.name(), kAccountTextLength));
    account.set_guid(utils::NewSecretId());
    // A stored hash is kept as it is; only a new password is normalised and hashed.
    if (!request.password().empty()) {
        auto hash = hashPassword(CutAndTrim(request.password(), kAccountTextLength));
        if (!hash) return reply;
        account.set_password(*hash);
    }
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
    if (!DecodeRequest(data, request) || caller.role() == 0) return reply;
    DefaultSort(request);
    auto list = sqldb::GetPanelUserList(request.page(), request.sortby(), request.sortdir(),
                                        request.size());
    if (!list) return reply;
    reply.set_status("ok");
    reply.set_count(list->total);
    for (auto& account : list->rows) {
        account.clear_password();
        *reply.add_data() = std::move(account);
    }
    return reply;
}

}  // namespace webserver
