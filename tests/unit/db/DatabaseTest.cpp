// The layer on live databases: the same cases on SQLite, PostgreSQL and
// MariaDB (the latter two when their servers are named in the environment).
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "lib/db/Database.hpp"
#include "tests/unit/db/LiveDatabases.hpp"
#include "tests/unit/db/TestRecords.hpp"

namespace {

using namespace testrecords;
using google::protobuf::Message;

class LiveDatabase : public ::testing::TestWithParam<db::Product> {
  protected:
    void SetUp() override {
        if (auto reason = livedb::SkipReason(GetParam()); !reason.empty()) GTEST_SKIP() << reason;
        space_ = std::make_unique<livedb::Namespace>(GetParam());
        database_ = open();
        ASSERT_NE(database_, nullptr);
        for (const char* name : {"Item", "Tag", "Loose", "Meet", "Seat", "Link"}) {
            const db::TableSchema& table = database_->registerTable(records_.type(name));
            auto migrated = database_->migrate(table);
            ASSERT_TRUE(migrated) << name << ": " << migrated.error().message;
        }
    }

    std::unique_ptr<db::Database> open(size_t poolSize = 4) {
        db::Options options;
        options.poolSize = poolSize;
        options.diagnostics = false;
        auto opened = db::Database::Open(GetParam(), space_->connectionString(), options);
        EXPECT_TRUE(opened) << opened.error().message;
        return opened ? std::move(*opened) : nullptr;
    }

    std::vector<std::unique_ptr<Message>> findAll(const std::string& type, const db::Query& query) {
        std::vector<std::unique_ptr<Message>> rows;
        auto done = database_->find(records_.type(type), query, [&]() -> Message& {
            rows.push_back(records_.make(type));
            return *rows.back();
        });
        EXPECT_TRUE(done) << done.error().message;
        return rows;
    }

    std::unique_ptr<Message> item(const std::string& name, int32_t count, bool on = false,
                                  int64_t stamp = 0) {
        auto m = records_.make("Item");
        Set(*m, "name", name);
        Set(*m, "count", count);
        Set(*m, "is_on", on);
        Set(*m, "stamp", stamp);
        return m;
    }

    Records records_;
    std::unique_ptr<livedb::Namespace> space_;
    std::unique_ptr<db::Database> database_;
};

TEST_P(LiveDatabase, MigrationCreatesEveryColumnAndIsRepeatable) {
    auto columns = database_->existingColumns("Item");
    ASSERT_TRUE(columns);
    std::sort(columns->begin(), columns->end());
    EXPECT_EQ(*columns, (std::vector<std::string>{"Count", "ID", "IsOn", "Name", "Stamp"}));
    // A second start changes nothing and fails nothing.
    EXPECT_TRUE(database_->migrate(*database_->table("Item")));
    auto missing = database_->existingColumns("NoSuchTable");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
}

TEST_P(LiveDatabase, MigrationAddsMissingColumnsAndKeepsRows) {
    // A table written by an earlier version with two columns fewer.
    Records old(kOldItemSchema);
    auto earlier = open();
    const db::TableSchema& oldTable = earlier->registerTable(old.type("Item"));
    db::Sql drop;
    drop << "DROP TABLE " << earlier->dialect().quote("Item");
    ASSERT_TRUE(earlier->execute(drop));
    ASSERT_TRUE(earlier->migrate(oldTable));
    for (const char* name : {"kept-1", "kept-2"}) {
        google::protobuf::DynamicMessageFactory factory;
        std::unique_ptr<Message> row(factory.GetPrototype(old.type("Item"))->New());
        Set(*row, "name", std::string(name));
        Set(*row, "is_on", true);
        ASSERT_TRUE(earlier->insert(*row));
    }

    ASSERT_TRUE(database_->migrate(*database_->table("Item")));
    auto columns = database_->existingColumns("Item");
    ASSERT_TRUE(columns);
    EXPECT_EQ(columns->size(), 5u);

    auto rows = findAll("Item", {{}, {{"ID"}}, {}});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(Str(*rows[0], "name"), "kept-1");
    EXPECT_TRUE(Bool(*rows[0], "is_on"));
    // The added columns hold no value in old rows; they read as zero.
    EXPECT_EQ(I32(*rows[0], "count"), 0);
    EXPECT_EQ(I64(*rows[1], "stamp"), 0);

    // New rows use the added columns, and the generated key continues.
    auto fresh = item("new", 5, false, 1700000000);
    ASSERT_TRUE(database_->insert(*fresh));
    EXPECT_EQ(I32(*fresh, "ID"), 3);
}

TEST_P(LiveDatabase, InsertGeneratesKeysFromOneAndWritesThemBack) {
    auto first = item("a", 1);
    auto second = item("b", 2);
    ASSERT_TRUE(database_->insert(*first));
    ASSERT_TRUE(database_->insert(*second));
    EXPECT_EQ(I32(*first, "ID"), 1);
    EXPECT_EQ(I32(*second, "ID"), 2);
}

TEST_P(LiveDatabase, ValuesRoundTripExactly) {
    const std::string hostile[] = {
        "x'); DROP TABLE \"Item\"; --",
        "back\\slash \\' \\\\",
        "`tick` [bracket] \"quote\"",
        "Unicode: مهمان 会议 🎥",
        "",
        std::string(5000, 'z'),
    };
    for (const auto& text : hostile) {
        auto m = item(text, -7, true, (int64_t{1} << 40) + 3);
        ASSERT_TRUE(database_->insert(*m)) << text;
        auto back = records_.make("Item");
        ASSERT_TRUE(database_->first(*back, {db::Eq("ID", I32(*m, "ID"))}));
        EXPECT_EQ(Str(*back, "name"), text);
        EXPECT_EQ(I32(*back, "count"), -7);
        EXPECT_TRUE(Bool(*back, "is_on"));
        EXPECT_EQ(I64(*back, "stamp"), (int64_t{1} << 40) + 3);
        // The same text as a filter value matches exactly its own row.
        auto count = database_->count(records_.type("Item"), {db::Eq("Name", text)});
        ASSERT_TRUE(count);
        EXPECT_EQ(*count, 1) << text;
    }
    // The table survived every attempt.
    auto total = database_->count(records_.type("Item"), {});
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, 6);
}

TEST_P(LiveDatabase, FirstTakesTheLowestKeyOrReportsNotFound) {
    for (const char* id : {"b", "a", "c"}) {
        auto tag = records_.make("Tag");
        Set(*tag, "ID", std::string(id));
        Set(*tag, "Weight", int32_t{1});
        ASSERT_TRUE(database_->insert(*tag));
    }
    auto found = records_.make("Tag");
    ASSERT_TRUE(database_->first(*found, {db::Eq("Weight", int32_t{1})}));
    EXPECT_EQ(Str(*found, "ID"), "a");

    auto none = records_.make("Tag");
    auto missing = database_->first(*none, {db::Eq("Weight", int32_t{2})});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().isNotFound());
    EXPECT_EQ(missing.error().message, "record not found");
}

TEST_P(LiveDatabase, SaveInsertsThenUpdatesEveryColumn) {
    auto tag = records_.make("Tag");
    Set(*tag, "ID", std::string("k1"));
    Set(*tag, "Label", std::string("first"));
    Set(*tag, "Weight", int32_t{1});
    ASSERT_TRUE(database_->save(*tag));
    // Saving unchanged values again must not turn into a second insert.
    ASSERT_TRUE(database_->save(*tag));
    Set(*tag, "Label", std::string(""));
    Set(*tag, "Weight", int32_t{9});
    ASSERT_TRUE(database_->save(*tag));

    auto rows = findAll("Tag", {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Str(*rows[0], "Label"), "");  // zero values are written too
    EXPECT_EQ(I32(*rows[0], "Weight"), 9);

    // A generated key of 0 means a new row.
    auto fresh = item("n", 1);
    ASSERT_TRUE(database_->save(*fresh));
    EXPECT_EQ(I32(*fresh, "ID"), 1);
    Set(*fresh, "count", int32_t{2});
    ASSERT_TRUE(database_->save(*fresh));
    auto items = findAll("Item", {});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(I32(*items[0], "count"), 2);
}

TEST_P(LiveDatabase, FindFiltersOrdersAndWindows) {
    for (int i = 1; i <= 12; ++i)
        ASSERT_TRUE(database_->insert(*item("n" + std::to_string(i), i % 3, i % 2 == 0, i)));

    auto names = [](const std::vector<std::unique_ptr<Message>>& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(Str(*row, "name"));
        return out;
    };
    EXPECT_EQ(names(findAll("Item", {{db::Eq("Count", int32_t{0})}, {{"Stamp", true}}, {}})),
              (std::vector<std::string>{"n12", "n9", "n6", "n3"}));
    EXPECT_EQ(
        names(findAll("Item", {{db::Eq("Count", int32_t{1}), db::Eq("IsOn", true)}, {{"ID"}}, {}})),
        (std::vector<std::string>{"n4", "n10"}));
    EXPECT_EQ(
        names(findAll("Item",
                      {{db::In("Name", {std::string("n2"), std::string("n5"), std::string("x")})},
                       {{"ID"}},
                       {}})),
        (std::vector<std::string>{"n2", "n5"}));
    EXPECT_TRUE(findAll("Item", {{db::In("Name", {})}, {}, {}}).empty());
    EXPECT_EQ(names(findAll("Item", {{}, {{"ID", true}}, {3, 2}})),
              (std::vector<std::string>{"n10", "n9", "n8"}));
    // An offset without a limit reads to the end.
    EXPECT_EQ(names(findAll("Item", {{}, {{"ID"}}, {std::nullopt, 10}})),
              (std::vector<std::string>{"n11", "n12"}));

    auto count = database_->count(records_.type("Item"), {db::Eq("IsOn", false)});
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 6);

    // Unknown columns are refused before anything runs.
    auto holder = records_.make("Item");
    auto bad = database_->find(records_.type("Item"), {{db::Eq("Nope", int32_t{1})}, {}, {}},
                               [&]() -> Message& { return *holder; });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, db::Error::Kind::invalidArgument);
}

TEST_P(LiveDatabase, UpdateNeedsConditions) {
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(database_->insert(*item("n", i)));
    auto refused = database_->update(records_.type("Item"), {{"Name", std::string("all")}}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, db::Error::Kind::refused);
    EXPECT_EQ(refused.error().message, "WHERE conditions required");
    auto count = database_->count(records_.type("Item"), {db::Eq("Name", std::string("all"))});
    EXPECT_EQ(count.value_or(-1), 0);

    auto changed = database_->update(records_.type("Item"),
                                     {{"Name", std::string("x")}, {"Stamp", int64_t{5}}},
                                     {db::In("ID", {int32_t{1}, int32_t{3}})});
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, 2);
    EXPECT_EQ(database_->count(records_.type("Item"), {db::Eq("Stamp", int64_t{5})}).value_or(-1),
              2);
}

TEST_P(LiveDatabase, RelatedMembersAreWrittenAndJoined) {
    // A seat carrying a new meeting and its current link.
    auto seat = records_.make("Seat");
    Set(*seat, "ID", std::string("seat-1"));
    Set(*seat, "Name", std::string("Ann"));
    Set(*Member(*seat, "Meet"), "Title", std::string("standup"));
    Set(*Member(*seat, "Link"), "ID", std::string("link-1"));
    Set(*Member(*seat, "Link"), "Status", std::string("join"));
    ASSERT_TRUE(database_->insert(*seat));
    EXPECT_EQ(I32(*seat, "MeetID"), 1);  // the meeting got its key first
    EXPECT_EQ(Str(*Member(*seat, "Link"), "SeatID"), "seat-1");

    auto joined = records_.make("Seat");
    ASSERT_TRUE(database_->firstJoined(*joined, "Meet", {db::Eq("ID", std::string("seat-1"))}));
    EXPECT_EQ(Str(*joined, "Name"), "Ann");
    ASSERT_TRUE(Has(*joined, "Meet"));
    EXPECT_EQ(Str(*Member(*joined, "Meet"), "Title"), "standup");

    // An existing related row is not changed, except for the key that ties it.
    auto other = records_.make("Seat");
    Set(*other, "ID", std::string("seat-2"));
    Set(*other, "MeetID", int32_t{42});
    Set(*Member(*other, "Link"), "ID", std::string("link-1"));
    Set(*Member(*other, "Link"), "Status", std::string("left"));
    ASSERT_TRUE(database_->save(*other));
    auto link = records_.make("Link");
    ASSERT_TRUE(database_->first(*link, {db::Eq("ID", std::string("link-1"))}));
    EXPECT_EQ(Str(*link, "SeatID"), "seat-2");
    EXPECT_EQ(Str(*link, "Status"), "join");

    // No meeting row 42: the member stays unset.
    auto orphan = records_.make("Seat");
    ASSERT_TRUE(database_->firstJoined(*orphan, "Meet", {db::Eq("ID", std::string("seat-2"))}));
    EXPECT_FALSE(Has(*orphan, "Meet"));

    // A meeting's seat list: missing seats are inserted with the meeting's key.
    auto meet = records_.make("Meet");
    Set(*meet, "Title", std::string("retro"));
    auto* seats = meet->GetReflection()->AddMessage(
        meet.get(), meet->GetDescriptor()->FindFieldByName("Seats"));
    Set(*seats, "ID", std::string("seat-3"));
    ASSERT_TRUE(database_->insert(*meet));
    auto third = records_.make("Seat");
    ASSERT_TRUE(database_->first(*third, {db::Eq("ID", std::string("seat-3"))}));
    EXPECT_EQ(I32(*third, "MeetID"), I32(*meet, "ID"));
}

TEST_P(LiveDatabase, ParallelWritersAllSucceed) {
    // Eight threads insert at once through one handle; on SQLite they queue
    // for the write lock instead of failing with "database is locked".
    auto shared = open(8);
    shared->registerTable(records_.type("Item"));  // before the handle is shared
    constexpr int kThreads = 8, kEach = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            google::protobuf::DynamicMessageFactory factory;
            for (int i = 0; i < kEach; ++i) {
                std::unique_ptr<Message> m(factory.GetPrototype(records_.type("Item"))->New());
                Set(*m, "name", "t" + std::to_string(t));
                Set(*m, "count", i);
                if (!shared->insert(*m)) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(database_->count(records_.type("Item"), {}).value_or(-1), kThreads * kEach);
    EXPECT_EQ(
        database_->count(records_.type("Item"), {db::Eq("Name", std::string("t3"))}).value_or(-1),
        kEach);
}

TEST_P(LiveDatabase, StatementsRunAgainSeeTheirNewValues) {
    // One session: every read and write below reuses the statement prepared
    // by the first of its shape, with new values bound each time.
    auto single = open(1);
    single->registerTable(records_.type("Item"));
    single->registerTable(records_.type("Tag"));
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(single->insert(*item("r" + std::to_string(i), i, i % 2 == 1, i * 10)));
    for (int i = 5; i >= 1; --i) {
        auto row = records_.make("Item");
        ASSERT_TRUE(single->first(*row, {db::Eq("Name", "r" + std::to_string(i))}));
        EXPECT_EQ(I32(*row, "count"), i);
        EXPECT_EQ(Bool(*row, "is_on"), i % 2 == 1);
        EXPECT_EQ(I64(*row, "stamp"), i * 10);
    }
    // The same text with a value of another storage kind is a statement of its own.
    EXPECT_EQ(single->count(records_.type("Item"), {db::Eq("Stamp", int64_t{30})}).value_or(-1), 1);
    EXPECT_EQ(single->count(records_.type("Item"), {db::Eq("Stamp", int32_t{40})}).value_or(-1), 1);

    // A failing run (duplicate key) leaves the next run of its shape working.
    auto tag = [&](const std::string& id, const std::string& label) {
        auto m = records_.make("Tag");
        Set(*m, "ID", id);
        Set(*m, "Label", label);
        return m;
    };
    ASSERT_TRUE(single->insert(*tag("k1", "one")));
    EXPECT_FALSE(single->insert(*tag("k1", "again")));
    ASSERT_TRUE(single->insert(*tag("k2", "two")));
    auto two = records_.make("Tag");
    ASSERT_TRUE(single->first(*two, {db::Eq("ID", std::string("k2"))}));
    EXPECT_EQ(Str(*two, "Label"), "two");
    auto missing = records_.make("Tag");
    auto notFound = single->first(*missing, {db::Eq("ID", std::string("k9"))});
    ASSERT_FALSE(notFound);
    EXPECT_EQ(notFound.error().kind, db::Error::Kind::notFound);
}

TEST_P(LiveDatabase, InsertAllStoresEveryRowOrNone) {
    auto tag = [&](const std::string& id) {
        auto m = records_.make("Tag");
        Set(*m, "ID", id);
        Set(*m, "Label", "label " + id);
        return m;
    };
    auto a = tag("a"), b = tag("b"), c = tag("c");
    auto items = std::vector<std::unique_ptr<Message>>{};
    items.push_back(item("x", 1));
    items.push_back(item("y", 2));
    ASSERT_TRUE(database_->insertAll({a.get(), b.get(), items[0].get(), items[1].get()}));
    EXPECT_EQ(database_->count(records_.type("Tag"), {}).value_or(-1), 2);
    EXPECT_EQ(I32(*items[0], "ID"), 1);  // generated keys are written back
    EXPECT_EQ(I32(*items[1], "ID"), 2);

    // The last row repeats a key: the rows before it are not kept either.
    auto dup = tag("a");
    auto refused = database_->insertAll({c.get(), dup.get()});
    ASSERT_FALSE(refused);
    EXPECT_EQ(database_->count(records_.type("Tag"), {}).value_or(-1), 2);
    auto none = records_.make("Tag");
    EXPECT_FALSE(database_->first(*none, {db::Eq("ID", std::string("c"))}));
    // The session is usable afterwards.
    EXPECT_TRUE(database_->insertAll({c.get()}));
    EXPECT_TRUE(database_->insertAll({}));
    EXPECT_EQ(database_->count(records_.type("Tag"), {}).value_or(-1), 3);
}

TEST_P(LiveDatabase, PageAndTotalAgreeWhileOthersWrite) {
    // A writer keeps adding rows; each read of all rows and their count must
    // come from the same moment.
    auto shared = open(4);
    shared->registerTable(records_.type("Item"));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        google::protobuf::DynamicMessageFactory factory;
        for (int i = 0; !stop && i < 2000; ++i) {
            std::unique_ptr<Message> m(factory.GetPrototype(records_.type("Item"))->New());
            Set(*m, "name", std::string("w"));
            Set(*m, "count", i);
            (void)shared->insert(*m);
        }
    });
    int disagreements = 0;
    for (int round = 0; round < 100; ++round) {
        std::vector<std::unique_ptr<Message>> rows;
        auto total = shared->findCounted(records_.type("Item"), {}, {}, [&]() -> Message& {
            rows.push_back(records_.make("Item"));
            return *rows.back();
        });
        ASSERT_TRUE(total) << total.error().message;
        if (static_cast<size_t>(*total) != rows.size()) ++disagreements;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(disagreements, 0);
}

TEST_P(LiveDatabase, SessionsRecoverFromALostServerConnection) {
    if (GetParam() != db::Product::postgres)
        GTEST_SKIP() << "needs a server that can end its own sessions";
    auto single = open(1);
    single->registerTable(records_.type("Item"));
    ASSERT_TRUE(single->count(records_.type("Item"), {}));
    // Another session ends every other connection of this test, as a server
    // restart would (tests running beside it keep theirs).
    db::Sql terminate;
    terminate << "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
                 "current_database() AND application_name = current_setting('application_name') "
                 "AND pid <> pg_backend_pid()";
    ASSERT_TRUE(database_->execute(terminate));
    (void)single->count(records_.type("Item"), {});  // may fail: the session finds out here
    auto again = single->count(records_.type("Item"), {});
    EXPECT_TRUE(again) << again.error().message;
    // Statements prepared on the old connection are not used on the new one.
    auto row = item("after", 7);
    EXPECT_TRUE(single->insert(*row));
    auto found = records_.make("Item");
    EXPECT_TRUE(single->first(*found, {db::Eq("Name", std::string("after"))}));
}

INSTANTIATE_TEST_SUITE_P(Products, LiveDatabase, ::testing::ValuesIn(livedb::Products()),
                         [](const auto& info) { return livedb::productName(info.param); });

}  // namespace
