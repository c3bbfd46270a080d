// The persistence package on live databases: the same cases on SQLite,
// PostgreSQL and MariaDB (the latter two when their servers are named in
// CONVOKE_TEST_POSTGRES / CONVOKE_TEST_MYSQL).
#include <chrono>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "lib/lifetime/Lent.hpp"
#include "pkg/Config/Config.hpp"
#include "pkg/logger/LogCapture.hpp"
#include "pkg/sqldb/ChatWriter.hpp"
#include "pkg/sqldb/Db.hpp"
#include "pkg/sqldb/Migration.hpp"
#include "pkg/sqldb/ParticipantRepository.hpp"
#include "pkg/sqldb/Password.hpp"
#include "pkg/sqldb/Queries.hpp"
#include "tests/unit/db/LiveDatabases.hpp"

namespace {

using namespace std::chrono_literals;

// Gives each test a database namespace of its own with freshly migrated tables. The sqldb
// functions under test take no database argument; they work on the one lent in SetUp, while
// database_ lets a test look at the same rows directly.
class Persistence : public ::testing::TestWithParam<db::Product> {
  protected:
    void SetUp() override {
        // Skipping returns from SetUp at once, yet googletest still calls TearDown, which then
        // resets two members that were never filled.
        if (auto reason = livedb::SkipReason(GetParam()); !reason.empty()) GTEST_SKIP() << reason;
        space_ = std::make_unique<livedb::Namespace>(GetParam());
        auto opened = sqldb::OpenDb(db::DriverName(GetParam()), space_->connectionString());
        // A failed ASSERT here is fatal for SetUp, so the test body is not run against a database
        // that did not open or migrate.
        ASSERT_TRUE(opened) << opened.error().message;
        database_ = {std::move(*opened), sqldb::LendDb};
        ASSERT_TRUE(sqldb::MigrateTables());
        // The settings are shared by the whole process and some tests change them, so the password
        // is set anew before each test. addAdminUser needs it to seed the account.
        Config::Settings().Admin_password = "initial-Pa55";
    }

    void TearDown() override {
        // Undoes SetUp in reverse: the database is let go before the namespace whose connection
        // string it was opened with.
        database_.reset();
        space_.reset();
    }

    // A raw statement with identifiers quoted for the product under test.
    void exec(const std::string& text) {
        // The text goes into the statement as it stands, with nothing bound, so callers pass fixed
        // text and put identifiers through q(). A failed ASSERT leaves this helper only; the
        // calling test records the failure and carries on.
        db::Sql sql;
        sql << text;
        auto done = database_->execute(sql);
        ASSERT_TRUE(done) << text << ": " << done.error().message;
    }
    // Quoting matters for the mixed-case names: PostgreSQL folds an unquoted MeetInfo to meetinfo
    // and would not find the table. The quote character differs between products, hence the
    // dialect.
    std::string q(const std::string& identifier) { return database_->dialect().quote(identifier); }

    // Without conditions it counts the whole table. A failed query is reported and gives -1, a
    // value that no expected count in these tests equals. ASSERT cannot be used here because the
    // function returns a value.
    int64_t count(const google::protobuf::Descriptor* table, const db::Conditions& where = {}) {
        auto n = database_->count(table, where);
        EXPECT_TRUE(n) << n.error().message;
        return n.value_or(-1);
    }

    // Builds a seat in memory only; the caller stores it with AddParticipant. The access key is
    // derived from the id, so seat "seat1" is later read back with GetParticipant("pid-seat1").
    // The panel user is "owner" for each seat, which the account filter tests rely on.
    main::UserRoom seat(int32_t meet, const std::string& id, bool hidden = false,
                        int32_t role = 0) {
        main::UserRoom s;
        s.set_meetinfoid(meet);
        s.set_id(id);
        s.set_pid("pid-" + id);
        s.set_username("user " + id);
        s.set_meettitle("title " + id);
        s.set_ishidden(hidden);
        s.set_joinrole(role);
        s.set_paneluserid("owner");
        return s;
    }

    // Declared ahead of database_, so that plain destruction of the fixture also releases the
    // database first.
    std::unique_ptr<livedb::Namespace> space_;
    lifetime::Lent<db::Database> database_;
};

// ------------------------------------------------------------ schema

TEST_P(Persistence, MigrationCreatesTheTablesNamedAfterTheRecords) {
    // The complete column set of each table. A new field in a record must be added here as well,
    // because the comparison below fails on an extra column just as it does on a missing one.
    const std::vector<std::pair<const char*, std::vector<std::string>>> expected = {
        {"MeetInfo",
         {"ID", "UserPass", "UserNeedPass", "AdminNeedPass", "AdminPass", "Title", "UserCount",
          "InsertDate", "OwnerID", "IsDelete", "PermissionStr", "DesktopStreamingEnable",
          "RecordEnable"}},
        {"UserRoom",
         {"MeetInfoID", "UserName", "JoinRole", "MeetTitle", "ID", "PID", "IsDelete", "InsertDate",
          "IsHidden", "Predefined", "Block", "PermissionStr", "PanelUserID", "IsRecorder",
          "RecordType"}},
        {"Chat",
         {"ID", "Text", "UserName", "UserId", "IsDelete", "InsertTime", "MeetId", "IsReply",
          "ReplyId", "ReplyText", "ToUserId", "IsPrivate"}},
        {"FileModel",
         {"ID", "Name", "Ext", "PageCount", "Width", "Height", "MeetId", "InsertTime", "Pid",
          "ServerId"}},
        {"PanelUser", {"ID", "Name", "UserName", "Role", "Password", "GUID"}},
        {"BlockUser", {"MeetID", "BrowserID"}},
        {"OfficeFile", {"Id", "Pid", "Name", "Ext", "MeetId", "InsertTime", "Deleted", "ServerId"}},
        {"Connection",
         {"ID", "MeetInfoID", "UserRoomID", "Name", "JoinDate", "Status", "ExitDate",
          "PanelUserID"}},
        {"ProfessionalDocDb",
         {"ID", "MeetId", "DocId", "FileId", "Updates", "EditorMode", "Snapshot"}},
        {"RecordDbItem",
         {"ID", "MeetId", "FileName", "InsertTime", "IsDelete", "Duration", "UserId", "Completed",
          "CompletedTime", "PanelUserID", "Type"}},
    };
    for (const auto& [table, columns] : expected) {
        auto stored = database_->existingColumns(table);
        ASSERT_TRUE(stored) << table;
        // Both sides are sorted so that the column order, which may differ after columns are
        // added, plays no part.
        auto sortedStored = *stored, sortedExpected = columns;
        std::sort(sortedStored.begin(), sortedStored.end());
        std::sort(sortedExpected.begin(), sortedExpected.end());
        EXPECT_EQ(sortedStored, sortedExpected) << table;
    }
}

TEST_P(Persistence, MigrationLogsEveryTableAndAddsMissingColumnsWithoutLosingRows) {
    // A MeetInfo table from an earlier version: no RecordEnable, no DesktopStreamingEnable.
    exec("DROP TABLE " + q("MeetInfo"));
    // The key column must number its rows by itself, and each product spells that differently.
    // PostgreSQL takes the last branch, with serial.
    const bool sqlite = GetParam() == db::Product::sqlite;
    exec("CREATE TABLE " + q("MeetInfo") + " (" + q("ID") +
         (sqlite                             ? " integer PRIMARY KEY AUTOINCREMENT"
          : GetParam() == db::Product::mysql ? " int AUTO_INCREMENT PRIMARY KEY"
                                             : " serial PRIMARY KEY") +
         ", " + q("Title") + " text, " + q("UserCount") + " integer)");
    // No ID is given, so the new table assigns 1, and the read by id 1 further down depends on
    // that.
    exec("INSERT INTO " + q("MeetInfo") + " (" + q("Title") + "," + q("UserCount") +
         ") VALUES ('old meeting', 7)");

    // SetUp has already migrated once. Opening the capture here ties the expected lines to the
    // second run, the one that meets the old table.
    logger::LogCapture log;
    ASSERT_TRUE(sqldb::MigrateTables());
    for (const char* line :
         {"db migration complete : meetInfo", "db migration complete : UserRoom",
          "db migration complete : chat", "db migration complete : filemd",
          "db migration complete : PanelUser", "db migration complete : BlockUser",
          "db migration complete : OfficeFile", "db migration complete : Connection",
          "db migration complete : ProfessionalDocDb", "db migration complete : RecordDbItem"})
        EXPECT_TRUE(log.contains(line)) << line;

    auto meet = sqldb::GetMeetInfo(1);
    ASSERT_TRUE(meet) << meet.error().message;
    EXPECT_EQ(meet->title(), "old meeting");
    EXPECT_EQ(meet->usercount(), 7);
    // The row was written before the column existed and must read as false. Setting it to true and
    // reading it again then shows that the added column takes values.
    EXPECT_FALSE(meet->recordenable());
    meet->set_recordenable(true);
    ASSERT_TRUE(sqldb::EditMeetInfo(*meet));
    EXPECT_TRUE(sqldb::GetMeetInfo(1)->recordenable());
}

TEST_P(Persistence, AFailedTableIsLoggedAndOnlyTheLastOneStopsTheStart) {
    // In this style the child process starts the binary anew and runs this test from the top, so
    // SetUp and the replacement by views happen there again before Migration() is reached.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Views in place of two tables: adding their missing columns fails.
    for (const char* table : {"Chat", "RecordDbItem"}) {
        // The view takes over the table's name and offers just an ID column. Migration therefore
        // finds the name in use with columns missing, and a view cannot be given columns by ALTER
        // TABLE.
        exec("DROP TABLE " + q(table));
        exec("CREATE VIEW " + q(table) + " AS SELECT 1 AS " + q("ID"));
    }
    {
        // MigrateTables reports the outcome by its return value, so the whole run can be observed
        // in this process. Migration, called below, ends the process instead and needs a child.
        logger::LogCapture log;
        EXPECT_FALSE(sqldb::MigrateTables());
        EXPECT_TRUE(log.contains("error in db migration: Chat"));
        EXPECT_TRUE(
            log.contains("db migration complete : filemd"));  // the next table still migrates
        // This message has no colon before the table name, unlike the one for Chat; both are
        // matched literally.
        EXPECT_TRUE(log.contains("error in db migration RecordDbItem"));
    }
    // The pattern is searched for in what the child writes to stderr. The middle part lets any
    // number of lines stand between the failure of the last table and the closing message, and the
    // exit code must be 1.
    EXPECT_EXIT(sqldb::Migration(), ::testing::ExitedWithCode(1),
                "RecordDbItem\n(.|\n)*error in db migration\n");
}

// ------------------------------------------------------------ start-up steps

TEST_P(Persistence, SeedingHappensOnceAndHashesThePassword) {
    {
        logger::LogCapture log;
        // On empty tables each step first logs its failed lookup and then the insert, so both
        // lines are expected from a single call.
        sqldb::addAdminUser();
        sqldb::addDemoMeet();
        EXPECT_TRUE(log.contains("error in get admin"));
        EXPECT_TRUE(log.contains("add  admin user to db : ok"));
        EXPECT_TRUE(log.contains("error in get demo meet"));
        EXPECT_TRUE(log.contains("add demo meet to db : ok"));
        // The configured password must not show up in the log in clear text while the account is
        // being created.
        EXPECT_FALSE(log.contains("initial-Pa55"));
    }
    auto admin = sqldb::GetPanelUser("admin");
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->role(), 1);
    EXPECT_EQ(admin->name(), "admin");
    // The id and the access key are both 20 characters long but must differ, so one value cannot
    // be reused for the two.
    EXPECT_EQ(admin->id().size(), 20u);
    EXPECT_EQ(admin->guid().size(), 20u);
    EXPECT_NE(admin->id(), admin->guid());
    // The stored value has to be a hash that still accepts the configured password. The first
    // check alone would pass for a hash of some other text.
    EXPECT_TRUE(sqldb::IsPasswordHash(admin->password()));
    EXPECT_TRUE(sqldb::CheckPassword(admin->password(), "initial-Pa55"));

    auto demo = sqldb::GetMeetInfo(1);
    ASSERT_TRUE(demo);
    EXPECT_EQ(demo->title(), "test meet");
    EXPECT_EQ(demo->usercount(), 500);
    // The insert time is in Unix seconds. Five seconds of slack cover the time between seeding and
    // this check.
    EXPECT_NEAR(demo->insertdate(), std::time(nullptr), 5);

    // The second run finds both rows, logs that they exist and inserts nothing, so each table
    // still holds one row.
    logger::LogCapture second;
    sqldb::addAdminUser();
    sqldb::addDemoMeet();
    EXPECT_TRUE(second.contains("admin user is exist ...  admin userName is :  admin"));
    EXPECT_TRUE(second.contains("demo meet is exist ...  demo meet id is :  1"));
    EXPECT_EQ(count(main::PanelUser::descriptor()), 1);
    EXPECT_EQ(count(main::MeetInfo::descriptor()), 1);
}

TEST_P(Persistence, SeedingEdgeCases) {
    // An ordinary account named admin does not count as the administrator.
    main::PanelUser ordinary;
    ordinary.set_id("00000000000000000001");
    ordinary.set_username("admin");
    // Role 1 marks the administrator, so this account shares only the name with it. A lookup by
    // user name alone would stop here and leave the installation without an administrator.
    ordinary.set_role(0);
    ASSERT_TRUE(sqldb::AddPanelUser(ordinary));

    // Without Admin_password nothing is seeded, and the log says why.
    Config::Settings().Admin_password.clear();
    {
        logger::LogCapture log;
        sqldb::addAdminUser();
        EXPECT_TRUE(log.contains("Admin_password is empty"));
    }
    EXPECT_EQ(count(main::PanelUser::descriptor(), {db::Eq("Role", int32_t{1})}), 0);
    // The same call now succeeds, which shows that the empty password was what held it back. One
    // row with role 1 stands beside the ordinary account.
    Config::Settings().Admin_password = "x";
    sqldb::addAdminUser();
    EXPECT_EQ(count(main::PanelUser::descriptor(), {db::Eq("Role", int32_t{1})}), 1);

    // Meetings exist but none has id 1: another demo meeting under the next id.
    main::MeetInfo other;
    other.set_id(5);
    other.set_title("five");
    ASSERT_TRUE(sqldb::AddMeetInfo(other));
    sqldb::addDemoMeet();
    // Looked up by title because the point is that a demo meeting was added although the table was
    // not empty; its id is not checked.
    EXPECT_EQ(count(main::MeetInfo::descriptor(), {db::Eq("Title", std::string("test meet"))}), 1);
}

TEST_P(Persistence, FixConnectionStatusMarksOpenConnectionsLeft) {
    // One connection is already "left", so the expected 3 is made of two changed rows and one that
    // stays as it was.
    for (const auto& [id, status] : std::vector<std::pair<std::string, std::string>>{
             {"c1", "join"}, {"c2", "left"}, {"c3", "join"}}) {
        main::Connection c;
        c.set_id(id);
        c.set_status(status);
        c.set_meetinfoid(3);
        ASSERT_TRUE(sqldb::AddConnection(c));
    }
    logger::LogCapture log;
    sqldb::FixConnectionStatus();
    EXPECT_TRUE(log.contains("Fix Connection  : complete"));
    EXPECT_EQ(count(main::Connection::descriptor(), {db::Eq("Status", std::string("left"))}), 3);
    // The repair changes the status only. The connection-status writer tested further down does
    // stamp an exit time, so the two ways of closing a connection leave different rows.
    EXPECT_EQ(count(main::Connection::descriptor(), {db::Eq("ExitDate", int64_t{0})}),
              3);  // exit time untouched
}

// ------------------------------------------------------------ meetings and seats

TEST_P(Persistence, MeetingsGetGeneratedIdsAndOwnerFilters) {
    // The fresh table numbers these 1, 2 and 3. Bob's meeting, number 2, is flagged as deleted,
    // yet it still counts in the lists and is found by id below.
    for (const char* owner : {"alice", "bob", "alice"}) {
        main::MeetInfo m;
        m.set_title(std::string("by ") + owner);
        m.set_ownerid(owner);
        m.set_isdelete(std::string(owner) == "bob");
        ASSERT_TRUE(sqldb::AddMeetInfo(m));
        // AddMeetInfo writes the generated id back into the record it was given, and callers use
        // it from there.
        EXPECT_GT(m.id(), 0);
    }
    // Both "all" and an empty owner mean no filter. The owner containing quotes has to be compared
    // as an ordinary value: no meeting has that owner, so 0 is expected, where pasting it into the
    // statement would give all 3.
    struct OwnerCase {
        std::string owner;
        int32_t total;
    };
    for (const auto& c : std::vector<OwnerCase>{
             {"all", 3}, {"", 3}, {"alice", 2}, {"bob", 1}, {"x' OR '1'='1", 0}}) {
        auto list = sqldb::MeetInfoList(c.owner, 1, "ID", "desc", 10);
        ASSERT_TRUE(list) << c.owner;
        EXPECT_EQ(list->total, c.total) << c.owner;
        EXPECT_EQ(static_cast<int32_t>(list->rows.size()), c.total) << c.owner;
    }
    auto newestFirst = sqldb::MeetInfoList("all", 1, "ID", "DESC", 10);
    EXPECT_EQ(newestFirst->rows.front().id(), 3);

    logger::LogCapture log;
    auto found = sqldb::GetMeetInfo(2);
    ASSERT_TRUE(found);
    EXPECT_TRUE(log.contains("found meet in db "));
    // Zero-value rule: id 0 is no filter, the first meeting is read.
    EXPECT_EQ(sqldb::GetMeetInfo(0)->id(), 1);
    // A missing row is an error of its own kind, not an empty record, so callers can tell it from
    // a failed query.
    auto missing = sqldb::GetMeetInfo(99);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().isNotFound());
}

TEST_P(Persistence, ParticipantListPagesSortsAndCountsHiddenSeats) {
    for (int i = 1; i <= 25; ++i) {
        // The leading zero makes text order agree with number order; without it "s10" would sort
        // before "s2". Every fifth seat is hidden: s05, s10, s15, s20 and s25, which leaves 20
        // visible ones.
        auto s = seat(7, "s" + std::string(i < 10 ? "0" : "") + std::to_string(i),
                      /*hidden=*/i % 5 == 0);
        ASSERT_TRUE(sqldb::AddParticipant(s));
    }
    // A seat in another meeting, which must not raise the total of 25 for meeting 7. It shows up
    // only when the meeting filter is dropped, giving 26.
    auto other = seat(8, "other");
    ASSERT_TRUE(sqldb::AddParticipant(other));

    struct PageCase {
        int32_t page;
        int32_t size;
        std::string sortBy;
        std::string sortDir;
        std::vector<std::string> firstIds;  // leading ids of the page
        size_t rows;
    };
    // Hidden seats are removed before paging, so a page is filled with visible ones. With size 10,
    // page 1 ends at s12 because s05 and s10 are passed over, and page 2 starts at s13. Sorted
    // downwards, the first is s24 since s25 is hidden.
    const PageCase cases[] = {
        {0, 0, "ID", "", {"s01"}, 1},  // page 0, size 0: one seat from the start
        {1, 3, "ID", "asc", {"s01", "s02", "s03"}, 3},
        {2, 3, "ID", "asc", {"s04", "s06", "s07"}, 3},  // s05 is hidden
        {1, 2, "ID", "DESC", {"s24", "s23"}, 2},
        {1, 2, "title", "desc", {"s24", "s23"}, 2},  // "title" sorts by MeetTitle
        {2, 10, "ID", "", {"s13"}, 10},
        {3, 10, "ID", "", {}, 0},        // 20 live seats: page 3 is empty
        {1, -1, "ID", "", {"s01"}, 20},  // negative size: every live seat
    };
    for (const auto& c : cases) {
        auto list = sqldb::ParticipantList(c.page, 7, "", c.sortBy, c.sortDir, c.size);
        ASSERT_TRUE(list) << c.page << "/" << c.size << " " << list.error().message;
        EXPECT_EQ(list->total, 25) << "hidden seats are counted";
        // Checked with ASSERT because the next loop indexes the rows. firstIds holds just the
        // leading ids and may be shorter than the page, or empty.
        ASSERT_EQ(list->rows.size(), c.rows) << c.page << "/" << c.size;
        for (size_t i = 0; i < c.firstIds.size(); ++i) EXPECT_EQ(list->rows[i].id(), c.firstIds[i]);
        for (const auto& row : list->rows) EXPECT_FALSE(row.ishidden());
    }
    // Account filter, "all", and no meeting filter.
    EXPECT_EQ(sqldb::ParticipantList(1, 0, "all", "ID", "", -1)->total, 26);
    // Each seat belongs to "owner", so an unknown account gives an empty list and not an error.
    EXPECT_EQ(sqldb::ParticipantList(1, 0, "nobody", "ID", "", -1)->total, 0);

    // A column name in ORDER BY cannot be bound as a parameter, so the sort column has to be a
    // known one. An unknown column, an empty one and a direction other than asc or desc, in either
    // case of letters, are refused and logged; an empty direction is accepted.
    for (const auto& [sortBy, sortDir] : std::vector<std::pair<std::string, std::string>>{
             {"Nope", ""}, {"ID", "up"}, {"", ""}, {"ID) UNION SELECT 1 --", ""}}) {
        // A capture per case, so that a line logged for an earlier pair cannot satisfy this one.
        logger::LogCapture log;
        auto refused = sqldb::ParticipantList(1, 7, "", sortBy, sortDir, 10);
        EXPECT_FALSE(refused) << sortBy << " " << sortDir;
        EXPECT_TRUE(log.contains("sort : "));
    }
}

TEST_P(Persistence, AccessKeyReadsNeverMatchAnEmptyKey) {
    auto blank = seat(1, "blank");
    // An empty key is really stored here, so comparing keys alone would find this seat. The reads
    // must turn down an empty key themselves, since the zero-value rule would otherwise drop the
    // filter and return the first row.
    blank.set_pid("");
    ASSERT_TRUE(sqldb::AddParticipant(blank));
    main::PanelUser keyless;
    keyless.set_id("a1");
    keyless.set_username("first");
    ASSERT_TRUE(sqldb::AddPanelUser(keyless));
    main::PanelUser second;
    second.set_id("b2");
    second.set_username("second");
    second.set_guid("guid-b2");
    ASSERT_TRUE(sqldb::AddPanelUser(second));

    EXPECT_TRUE(sqldb::GetParticipant("").error().isNotFound());
    EXPECT_TRUE(sqldb::GetPanelUserByGuid("").error().isNotFound());
    EXPECT_EQ(sqldb::GetPanelUserByGuid("guid-b2")->id(), "b2");
    // The user-name read follows the zero-value rule: empty means the first account.
    EXPECT_EQ(sqldb::GetPanelUser("")->id(), "a1");
    EXPECT_EQ(sqldb::GetPanelUser("second")->id(), "b2");
    if (GetParam() != db::Product::mysql) {  // MySQL compares text without regard to case
        EXPECT_FALSE(sqldb::GetPanelUser("Second"));
    }
}

TEST_P(Persistence, ParticipantReadsItsMeetingAndSavesItsConnection) {
    main::MeetInfo meet;
    meet.set_title("weekly");
    ASSERT_TRUE(sqldb::AddMeetInfo(meet));
    auto s = seat(meet.id(), "seat1");
    ASSERT_TRUE(sqldb::AddParticipant(s));
    // Meeting 404 does not exist. The seat must still be readable, only without a joined meeting,
    // so callers have to test has_meetinfo() before using it.
    auto lonely = seat(404, "seat2");
    ASSERT_TRUE(sqldb::AddParticipant(lonely));

    auto read = sqldb::GetParticipant("pid-seat1");
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->has_meetinfo());
    EXPECT_EQ(read->meetinfo().title(), "weekly");
    auto orphan = sqldb::GetParticipant("pid-seat2");
    ASSERT_TRUE(orphan);
    EXPECT_FALSE(orphan->has_meetinfo());

    // Saving a seat that carries its connection inserts the missing connection row.
    read->mutable_connection()->set_id("conn-1");
    read->mutable_connection()->set_status("join");
    read->set_block(true);
    ASSERT_TRUE(sqldb::UpdateParticipant(*read));
    // The test never gives the connection a UserRoomID. Finding the row under "seat1" shows that
    // saving the seat fills in the link by itself.
    EXPECT_EQ(count(main::Connection::descriptor(), {db::Eq("UserRoomID", std::string("seat1"))}),
              1);
    EXPECT_TRUE(sqldb::GetParticipant("pid-seat1")->block());
    EXPECT_EQ(count(main::MeetInfo::descriptor()),
              1);  // the joined meeting exists and is left alone
}

TEST_P(Persistence, SetParticipantsPermissionTouchesRoleZeroSeatsOfOneMeeting) {
    // Only p1 and p2 meet both conditions: "mod" has role 1 and "elsewhere" sits in meeting 5.
    // That is where the expected 2 comes from.
    for (auto s : {seat(4, "p1"), seat(4, "p2"), seat(4, "mod", false, 1), seat(5, "elsewhere")})
        ASSERT_TRUE(sqldb::AddParticipant(s));
    sqldb::SetParticipantsPermission(4, R"({"audio":true})");
    EXPECT_EQ(count(main::UserRoom::descriptor(),
                    {db::Eq("PermissionStr", std::string(R"({"audio":true})"))}),
              2);

    logger::LogCapture log;
    // Meeting id 0 names no meeting. The update must be refused instead of spreading to the seats
    // of all meetings, so the log has the refusal and no row carries the new text.
    sqldb::SetParticipantsPermission(0, "{}");
    EXPECT_TRUE(log.contains("WHERE conditions required"));
    EXPECT_EQ(count(main::UserRoom::descriptor(), {db::Eq("PermissionStr", std::string("{}"))}), 0);
}

// ------------------------------------------------------------ chat

TEST_P(Persistence, ChatLoadsTheNewest400LiveMessages) {
    for (int i = 1; i <= 460; ++i) {
        main::Chat c;
        c.set_id("chat" + std::to_string(1000 + i));
        c.set_meet_id(9);
        c.set_text("message " + std::to_string(i));
        // The times rise by one second per message, which gives "newest" a definite order; with
        // equal times the limit of 400 could cut anywhere.
        c.set_insert_time(1700000000 + i);
        // Some messages are private. The load is expected to run from 450 down to 51 without a
        // gap, so it does include them, and keeping them from other readers is left to the caller.
        c.set_is_private(i % 7 == 0);
        ASSERT_TRUE(sqldb::AddChat(c));
    }
    // The ten newest are deleted; the row stays, the load skips it.
    for (int i = 451; i <= 460; ++i) sqldb::DeleteChat("chat" + std::to_string(1000 + i));

    logger::LogCapture log;
    auto rows = sqldb::GetChatList(9);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 400u);
    // Of 460 messages 450 are still live, and the newest 400 of those are numbers 450 down to 51.
    EXPECT_EQ(rows->front().text(), "message 450");
    EXPECT_EQ(rows->back().text(), "message 51");
    EXPECT_TRUE(log.contains("load chat list from db : count is :  400"));
    // A meeting without messages gives an empty list, not a not-found error.
    EXPECT_TRUE(sqldb::GetChatList(10)->empty());

    // The page holds 5 rows while the total counts all 460. Sorted by time downwards, the first is
    // message 460, one of the deleted.
    auto all = sqldb::ChatListApi(1, 9, "InsertTime", "desc", 5);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->total, 460);  // deleted messages are listed by the API
    EXPECT_TRUE(all->rows.front().isdelete());

    main::Chat edited = rows->front();
    edited.set_text("edited");
    ASSERT_TRUE(sqldb::EditChat(edited));
    // The edit keeps the insert time, so the message stays at the front of the list.
    EXPECT_EQ(sqldb::GetChatList(9)->front().text(), "edited");

    logger::LogCapture refused;
    // An empty id would leave the update without a condition and flag the whole table. It is
    // refused, so the count of deleted messages stays at 10.
    sqldb::DeleteChat("");
    EXPECT_TRUE(refused.contains("WHERE conditions required"));
    EXPECT_EQ(count(main::Chat::descriptor(), {db::Eq("IsDelete", true)}), 10);
}

// Rows queued on the process-wide chat writer reach the database in one
// transaction; the reads wait for them, and a change queued behind a row's
// insert applies to that row whether or not the insert was already written.
TEST_P(Persistence, QueuedChatRowsAreReadBackWithTheirChanges) {
    sqldb::ChatWriter writer(sqldb::ChatWriter::DatabaseSink(), {});
    // While this handle lives, the chat reads know the writer and wait for its queue. It is
    // declared after the writer and so ends before it, which keeps the reads from reaching a
    // destroyed writer.
    auto lent = sqldb::LendChatWriter(writer);
    auto make = [](int i) {
        main::Chat c;
        // Adding 100 gives all ids the same length; message 5 becomes "queued105".
        c.set_id("queued" + std::to_string(100 + i));
        c.set_meet_id(11);
        c.set_text("message " + std::to_string(i));
        c.set_insert_time(1700000000 + i);
        return c;
    };
    for (int i = 0; i < 30; ++i) writer.Add(make(i));
    // The edit carries the whole row under the same id, not just the new text.
    auto edited = make(3);
    edited.set_text("edited while waiting");
    writer.Edit(edited);
    writer.Delete("queued105");

    auto rows = sqldb::GetChatList(11);  // no Flush: the read waits by itself
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 29u);
    EXPECT_EQ(rows->front().text(), "message 29");
    // Message 29 is at index 0, so message 3 would be at 26. The deleted message 5 is newer and
    // left out, which moves it to 25.
    EXPECT_EQ(rows->at(25).id(), "queued103");  // newest first, 105 left out
    EXPECT_EQ(rows->at(25).text(), "edited while waiting");

    // The read above waited for the queue, so these rows are already in the table. The same two
    // calls now have to change stored rows instead of waiting ones.
    auto written = make(10);
    written.set_text("edited after writing");
    writer.Edit(written);
    writer.Delete("queued111");
    auto listed = sqldb::ChatListApi(1, 11, "InsertTime", "asc", 50);
    ASSERT_TRUE(listed);
    // This list keeps deleted rows, so all 30 are back, and in rising time order the index equals
    // the message number.
    ASSERT_EQ(listed->total, 30);
    EXPECT_EQ(listed->rows.at(10).text(), "edited after writing");
    EXPECT_TRUE(listed->rows.at(5).isdelete());
    EXPECT_TRUE(listed->rows.at(11).isdelete());

    // A row whose id is already stored fails the transaction; the others of
    // the batch are still written one by one.
    writer.Add(make(0));
    // Queued right behind the duplicate so that both can fall into one batch. The duplicate is
    // dropped and this row is stored, which takes the count from 30 to 31.
    writer.Add(make(40));
    // Needed because count() asks the database directly and, unlike the chat reads, does not wait
    // for the writer.
    writer.Flush();
    EXPECT_EQ(count(main::Chat::descriptor(), {db::Eq("MeetId", 11)}), 31);
}

// ------------------------------------------------------------ files

TEST_P(Persistence, FileListStartsWithTheBlankBoard) {
    auto empty = sqldb::GetFileList(3);
    ASSERT_TRUE(empty);
    // A meeting without stored files still has one entry, the blank board under key 0. It is
    // supplied by the read, since nothing has been added to the table yet.
    ASSERT_EQ(empty->Files.size(), 1u);
    const main::FileModel& blank = empty->Files.at(0);
    EXPECT_EQ(blank.name(), "default file ");
    EXPECT_EQ(blank.ext(), ".pdf");
    EXPECT_EQ(blank.page_count(), 30);
    EXPECT_EQ(blank.width(), 800);
    EXPECT_EQ(blank.height(), 1000);
    EXPECT_EQ(empty->LastFileID, 0);

    // Ids given by the caller are kept, and the gap between 4 and 9 shows that the map is keyed by
    // file id and not by position.
    for (int32_t id : {4, 9}) {
        main::FileModel f;
        f.set_id(id);
        f.set_meet_id(3);
        f.set_name("deck" + std::to_string(id));
        ASSERT_TRUE(sqldb::AddFile(f));
    }
    main::FileModel generated;
    generated.set_meet_id(8);
    ASSERT_TRUE(sqldb::AddFile(generated));
    // With no id set, the database assigns one and AddFile writes it back into the record. The
    // file belongs to meeting 8, so it must not appear in the list of meeting 3.
    EXPECT_GT(generated.id(), 0);

    auto list = sqldb::GetFileList(3);
    ASSERT_TRUE(list);
    // The blank board plus two files. LastFileID is 9, the highest id in this meeting, and not the
    // number of files.
    EXPECT_EQ(list->Files.size(), 3u);
    EXPECT_EQ(list->LastFileID, 9);
    EXPECT_EQ(list->Files.at(4).name(), "deck4");

    for (const auto& [id, deleted] :
         std::vector<std::pair<std::string, bool>>{{"o1", false}, {"o2", true}}) {
        main::OfficeFile o;
        o.set_id(id);
        o.set_meet_id(3);
        o.set_deleted(deleted);
        ASSERT_TRUE(sqldb::AddOfficeFile(o));
    }
    auto office = sqldb::GetOfficeFileList(3);
    ASSERT_TRUE(office);
    // Deleted office files are listed too, unlike deleted messages in the chat load, so callers
    // must look at the flag.
    EXPECT_EQ(office->size(), 2u);
    EXPECT_TRUE(office->at("o2").deleted());
}

// ------------------------------------------------------------ accounts, connections, recordings,
// documents

TEST_P(Persistence, PanelUserListAndConnectionList) {
    for (const char* id : {"u1", "u2", "u3"}) {
        main::PanelUser u;
        u.set_id(id);
        u.set_username(std::string("name-") + id);
        u.set_password("secret");
        ASSERT_TRUE(sqldb::AddPanelUser(u));
    }
    auto accounts = sqldb::GetPanelUserList(1, "ID", "desc", 2);
    ASSERT_TRUE(accounts);
    // The total counts all accounts, while the rows hold one page of two.
    EXPECT_EQ(accounts->total, 3);
    ASSERT_EQ(accounts->rows.size(), 2u);
    EXPECT_EQ(accounts->rows[0].id(), "u3");

    auto edited = sqldb::GetPanelUser("name-u2");
    edited->set_guid("new-guid");
    {
        logger::LogCapture log;
        ASSERT_TRUE(sqldb::EditPanelUser(*edited));
        EXPECT_TRUE(log.contains("update  to db :  u2"));
    }
    {
        logger::LogCapture log;
        EXPECT_EQ(sqldb::GetPanelUserByGuid("new-guid")->id(), "u2");
        EXPECT_TRUE(log.contains("found in db "));
        // The account read here contains the password "secret", and the line logged about it must
        // not show that value.
        EXPECT_FALSE(log.contains("secret"));
        EXPECT_FALSE(log.contains("new-guid")) << "the access key is masked";
    }

    for (int i = 1; i <= 6; ++i) {
        main::Connection c;
        c.set_id("c" + std::to_string(i));
        // Connections 1 to 4 belong to meeting 2, and 5 and 6 to meeting 3. Odd numbers are
        // "join", even ones "left", and only the first has owner-x.
        c.set_meetinfoid(i <= 4 ? 2 : 3);
        c.set_status(i % 2 ? "join" : "left");
        c.set_paneluserid(i == 1 ? "owner-x" : "owner-y");
        ASSERT_TRUE(sqldb::AddConnection(c));
    }
    struct ConnCase {
        std::string status;
        int32_t meet;
        std::string panel;
        int32_t total;
    };
    // Empty text, meeting 0 and the panel user "all" each switch their filter off, and the
    // remaining ones must all hold. "left" in meeting 2 gives c2 and c4; "join" in meeting 3 for
    // owner-y gives c5 alone.
    for (const auto& c : std::vector<ConnCase>{{"", 0, "", 6},
                                               {"join", 0, "all", 3},
                                               {"left", 2, "", 2},
                                               {"", 2, "owner-x", 1},
                                               {"join", 3, "owner-y", 1}}) {
        // The page size comes before the sort direction here, the other way round than in
        // ParticipantList. A size of -1 takes all rows.
        auto list = sqldb::ConnectionList(c.status, 1, c.meet, c.panel, "JoinDate", -1, "");
        ASSERT_TRUE(list);
        EXPECT_EQ(list->total, c.total) << c.status << " " << c.meet << " " << c.panel;
    }
}

TEST_P(Persistence, RecordingsCompleteByTheirSeat) {
    main::RecordDbItem item;
    item.set_meetid(6);
    item.set_userid("rec-seat");
    item.set_filename("rec.mp4");
    // Started 90 seconds ago, so that the duration worked out on completion, from the insert time
    // to now, has a known value.
    item.set_inserttime(std::time(nullptr) - 90);
    item.set_paneluserid("owner");
    ASSERT_TRUE(sqldb::AddRecord(item));
    EXPECT_EQ(item.id(), 1);

    // The recording is found by the seat that made it, not by its own id, which the caller need
    // not know.
    ASSERT_TRUE(sqldb::CompletedRecordItem("rec-seat"));
    auto list = sqldb::RecordFileList(1, 6, "all", "ID", "", 10);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->rows.size(), 1u);
    const auto& done = list->rows[0];
    EXPECT_EQ(done.completed(), 5);
    EXPECT_NEAR(done.completedtime(), std::time(nullptr), 5);
    EXPECT_NEAR(done.duration(), 90, 5);
    EXPECT_EQ(done.filename(), "rec.mp4");

    logger::LogCapture log;
    // With no recording for the seat the call still returns success, and the log line is the only
    // trace of it.
    EXPECT_TRUE(sqldb::CompletedRecordItem("no-such-seat"));
    EXPECT_TRUE(log.contains("CompletedRecordItem error in get record item "));
}

TEST_P(Persistence, DocumentsAreStoredUnderTheirComposedId) {
    sqldb::ProfessionalDocDb doc;
    doc.set_id(sqldb::DocKey(12, 3, "abc"));
    doc.set_meetid(12);
    doc.set_fileid(3);
    doc.set_docid("abc");
    doc.set_updates("AQID,BAUG");
    ASSERT_TRUE(sqldb::AddDoc(doc));
    // The key joins meeting, file and document id with underscores. GetDoc receives the three
    // parts separately, so a row stored under another id would not be found by it.
    EXPECT_EQ(doc.id(), "12_3_abc");
    doc.set_updates("merged");
    ASSERT_TRUE(sqldb::AddDoc(doc));  // a second save replaces the row

    auto read = sqldb::GetDoc(12, 3, "abc");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->updates(), "merged");
    EXPECT_EQ(count(sqldb::ProfessionalDocDb::descriptor()), 1);
    // The same document id under file 4 leads to a different key, "12_4_abc", and so to no row.
    EXPECT_TRUE(sqldb::GetDoc(12, 4, "abc").error().isNotFound());
}

// ------------------------------------------------------------ connection-status writer

TEST_P(Persistence, StatusUpdatesOfMoreIdsThanOneStatementBindsReachEveryRow) {
    // More ids than one PostgreSQL statement may bind (65535; SQL Server takes
    // about 2100): the burst must not be refused as a whole.
    if (GetParam() != db::Product::postgres)
        GTEST_SKIP() << "the live products without a low limit take any number";
    constexpr int kRows = 66000;
    // One statement fills the table, as 66000 single inserts would be slow. generate_series
    // belongs to PostgreSQL, the one product that gets this far.
    db::Sql fill;
    fill << "INSERT INTO " + q("Connection") + " (" + q("ID") + "," + q("Status") +
                ") SELECT 'bulk' || g, 'join' FROM generate_series(1, " + std::to_string(kRows) +
                ") AS g";
    ASSERT_TRUE(database_->execute(fill));
    std::vector<std::string> ids;
    // Must build the same ids as the INSERT above, "bulk1" to "bulk66000"; otherwise the update
    // would match nothing.
    for (int i = 1; i <= kRows; ++i) ids.push_back("bulk" + std::to_string(i));
    logger::LogCapture log;
    sqldb::updateParticipantListStatus(ids, "left");
    EXPECT_EQ(count(main::Connection::descriptor(), {db::Eq("Status", std::string("left"))}),
              kRows);
    // However the ids are split among statements, the log gives the number for the whole call.
    EXPECT_TRUE(log.contains("Update ConnectionList Status :  66000"));
}

TEST_P(Persistence, StatusWriterBatchesDeparturesIntoAtMostTwoUpdates) {
    for (int i = 1; i <= 5; ++i) {
        main::Connection c;
        c.set_id("w" + std::to_string(i));
        c.set_status("join");
        ASSERT_TRUE(sqldb::AddConnection(c));
    }
    sqldb::participantRepository writer;
    logger::LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    writer.Set("w1", "left");
    writer.Set("w2", "left");
    // A pause well below the collecting time: the later calls must join the same batch and not
    // start a second one.
    std::this_thread::sleep_for(100ms);
    writer.Set("w3", "left");
    writer.Set("w4", "left");
    // The status is kept per id, so w4 ends up once, as "join". The burst therefore comes to three
    // departures, w1 to w3, and two joins, w4 and w5.
    writer.Set("w4", "join");      // the later status wins
    writer.Set("w5", "rejoined");  // any status but "left" is written as "join"
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              500ms);  // Set never waits for the database

    // Wait for the flush through the database (the log is read only once the writer is idle).
    auto flushed = [&] {
        return count(main::Connection::descriptor(), {db::Eq("ExitDate", int64_t{0})}) == 0;
    };
    // Gives up after about five seconds, so a writer that never flushes makes the checks below
    // fail instead of hanging the test.
    for (int i = 0; i < 50 && !flushed(); ++i) std::this_thread::sleep_for(100ms);
    // The limit is a little under the full second, to allow for timer inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);  // collected for a second first
    // The rows can be visible before the line about them is logged, so the writer gets a moment to
    // finish.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(log.contains("Update ConnectionList Status :  3"));
    EXPECT_TRUE(log.contains("Update ConnectionList Status :  2"));
    // One line per statement: exactly two statements for the whole burst.
    size_t lines = 0;
    // Moving one character past each match makes the next search find the following line instead
    // of the same one again.
    for (size_t pos = 0;
         (pos = log.text().find("Update ConnectionList Status", pos)) != std::string::npos; ++pos)
        ++lines;
    EXPECT_EQ(lines, 2u);

    EXPECT_EQ(count(main::Connection::descriptor(), {db::Eq("Status", std::string("left"))}), 3);
    EXPECT_EQ(
        count(main::Connection::descriptor(), {db::In("ID", {std::string("w4"), std::string("w5")}),
                                               db::Eq("Status", std::string("join"))}),
        2);
    // Asked once more because the polling loop also ends when its time runs out. A failed query
    // gives -1 and fails too.
    auto c1 = database_->count(main::Connection::descriptor(), {db::Eq("ExitDate", int64_t{0})});
    EXPECT_EQ(c1.value_or(-1), 0);  // every written row got its exit time

    // A departure after the flush starts a new cycle.
    logger::LogCapture next;
    writer.Set("w4", "left");
    // The three departures of the first burst plus w4, which was "join" until now.
    auto fourLeft = [&] {
        return count(main::Connection::descriptor(), {db::Eq("Status", std::string("left"))}) == 4;
    };
    for (int i = 0; i < 50 && !fourLeft(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(fourLeft());
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(next.contains("Update ConnectionList Status :  1"));
}

// Runs each test above once per product. The product name becomes part of the test name, so it has
// to be unique and made of letters and digits, as googletest demands.
INSTANTIATE_TEST_SUITE_P(Products, Persistence, ::testing::ValuesIn(livedb::Products()),
                         [](const auto& info) { return livedb::productName(info.param); });

// ------------------------------------------------------------ start-up failures

// Death tests fork; a writer's thread may exist, so the child re-runs the binary.
class StartupFailures : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(StartupFailures, UnknownDriverStopsNamingTheAcceptedOnes) {
    // Set before EXPECT_EXIT because the child runs the test body from its start and needs the
    // same settings. The capital P is the point: driver names are matched exactly, and the message
    // lists the accepted spellings.
    Config::Settings().Driver_name = "Postgres";
    Config::Settings().Connection_string = "host=127.0.0.1";
    EXPECT_EXIT(sqldb::OpenConfiguredDb(), ::testing::ExitedWithCode(1),
                "postgres, sqlserver, mysql, sqlite3");
}

TEST_F(StartupFailures, UnreachableDatabaseStops) {
    Config::Settings().Driver_name = "sqlite3";
    // SQLite creates a missing file but not a missing directory, so opening this path fails on any
    // machine that lacks the directory.
    Config::Settings().Connection_string = "/nonexistent-dir/for/sure/convoke.db";
    EXPECT_EXIT(sqldb::OpenConfiguredDb(), ::testing::ExitedWithCode(1),
                "failed to connect database");
}

TEST_F(StartupFailures, ConnectionStringIsLoggedMasked) {
    Config::Settings().Driver_name = "mysql";
    // Nothing is expected to listen on port 1, so the connection attempt fails without a MySQL
    // server being needed.
    Config::Settings().Connection_string = "convoke:Hunter2@tcp(127.0.0.1:1)/x";
    // The masked string has to be logged before the failure ends the process. The mask is six
    // asterisks for a password of seven characters, so it does not give away the length, while
    // user, host and database name stay readable.
    EXPECT_EXIT(
        (void)sqldb::OpenConfiguredDb(), ::testing::ExitedWithCode(1),
        "db connection_string :  convoke:\\*\\*\\*\\*\\*\\*@tcp\\(127.0.0.1:1\\)/x(.|\n)*failed to "
        "connect database");
}

}  // namespace
