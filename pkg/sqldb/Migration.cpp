/*
 * Prepares the database at start-up: opens and lends it, migrates the tables, then repairs
 * leftover connection states and seeds an administrator and a demo meeting. The steps reach the
 * database through GetDb, so they work only while the handle is lent. Tables come first because
 * the later steps read and write them. Failures in the repair and seeding steps leave start-up
 * running, whereas a false result from MigrateTables ends the process.
 */
#include "pkg/sqldb/Migration.hpp"

#include <ctime>

#include "pkg/Config/Config.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/sqldb/Access.hpp"
#include "pkg/sqldb/Db.hpp"
#include "pkg/sqldb/Password.hpp"
#include "pkg/sqldb/Queries.hpp"
#include "pkg/utils/UniqueId.hpp"

namespace sqldb {

namespace {

// The log lines after each table, in migration order (their wording is
// matched by existing log watchers).
struct MigrationLines {
    const char* failure;
    const char* failureDetail;  // a second value on the failure line, or null
    const char* success;
};

// Indexed like TableOrder: entry i here belongs to table i there, so a table added, removed or
// moved needs the same change in both.
constexpr MigrationLines kLines[] = {
    {"error in db migration : meetInfo", nullptr, "db migration complete : meetInfo"},
    {"error in db migration : UserRoom", nullptr, "db migration complete : UserRoom"},
    {"error in db migration: Chat", nullptr, "db migration complete : chat"},
    {"error in db migration : FileModel", nullptr, "db migration complete : filemd"},
    {"error in db migration : ", "PanelUser", "db migration complete : PanelUser"},
    {"error in db migration : BlockUser", nullptr, "db migration complete : BlockUser"},
    {"error in db migration : OfficeFile", nullptr, "db migration complete : OfficeFile"},
    {"error in db migration Connection", nullptr, "db migration complete : Connection"},
    {"error in db migration ProfessionalDocDb", nullptr,
     "db migration complete : ProfessionalDocDb"},
    {"error in db migration RecordDbItem", nullptr, "db migration complete : RecordDbItem"},
};

}  // namespace

bool MigrateTables() {
    auto database = GetDb();
    if (!database) return false;
    const auto& order = TableOrder();
    bool lastSucceeded = true;
    for (size_t i = 0; i < order.size(); ++i) {
        const db::TableSchema* table = (*database)->table(order[i]);
        auto migrated = (*database)->migrate(*table);
        const MigrationLines& lines = kLines[i];
        if (migrated) {
            LOG(lines.success);
        } else if (lines.failureDetail) {
            LOG(lines.failure, lines.failureDetail);
        } else {
            LOG(lines.failure);
        }
        // A failed table is logged and the loop goes on; the result comes from the last table
        // alone. If Chat fails and RecordDbItem succeeds, the function returns true.
        if (i + 1 == order.size()) lastSucceeded = migrated.has_value();
    }
    return lastSucceeded;
}

lifetime::Lent<db::Database> OpenAndMigrate() {
    LOG("start db migration");
    // The lease has to be in place before Migration runs, since its steps call GetDb, which stops
    // the process when nothing is lent.
    lifetime::Lent<db::Database> database(OpenConfiguredDb(), LendDb);
    Migration();
    return database;
}

void Migration() {
    if (!MigrateTables()) StopProcess("error in db migration");
    FixConnectionStatus();
    addAdminUser();
    addDemoMeet();
}

void FixConnectionStatus() {
    // Run while connections are live, this would also mark the open ones as left, so it belongs at
    // start-up.
    auto changed = updateRecords<main::Connection>({{"Status", std::string("left")}},
                                                   {db::Eq("Status", std::string("join"))});
    if (changed) LOG("Fix Connection  : complete");
}

void addAdminUser() {
    auto database = GetDb();
    if (!database) return;
    main::PanelUser admin;
    if ((*database)->first(admin, {db::Eq("Role", int32_t{1})})) {
        LOG("admin user is exist ...  admin userName is : ", admin.username());
        return;
    }
    // Also reached on an ordinary first start, when no account with role 1 exists yet.
    LOG("error in get admin");
    const std::string& password = Config::Get().Admin_password;
    if (password.empty()) {
        // No built-in password: an administrator nobody chose a password for
        // would be open to anyone who knows the default.
        LOG("Admin_password is empty: the administrator account is not created; set Admin_password "
            "and restart");
        return;
    }
    auto hash = HashPassword(password);
    if (!hash) {
        LOG(hash.error());
        return;
    }
    main::PanelUser account;
    account.set_guid(utils::NewSecretId());
    account.set_id(utils::NewId());
    account.set_name("admin");
    account.set_username("admin");
    // Role 1 is what the lookup above searches for, so the next start finds this account and adds
    // no second one.
    account.set_role(1);
    account.set_password(*hash);
    if (insertRecord(account)) LOG("add  admin user to db : ok");
}

void addDemoMeet() {
    auto database = GetDb();
    if (!database) return;
    main::MeetInfo meet;
    if ((*database)->first(meet, {db::Eq("ID", int32_t{1})})) {
        LOG("demo meet is exist ...  demo meet id is : ", meet.id());
        return;
    }
    LOG("error in get demo meet");
    main::MeetInfo demo;
    demo.set_title("test meet");
    demo.set_usercount(500);
    demo.set_insertdate(static_cast<int64_t>(std::time(nullptr)));
    if (insertRecord(demo)) LOG("add demo meet to db : ok");
}

}  // namespace sqldb
