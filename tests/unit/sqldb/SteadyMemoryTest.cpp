// Steady work through the real persistence layer must leave the heap where
// it was: the joins, chat rows and batched departures of many meetings, on
// SQLite, PostgreSQL and MariaDB.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/lifetime/Lent.hpp"
#include "pkg/sqldb/Db.hpp"
#include "pkg/sqldb/Migration.hpp"
#include "pkg/sqldb/ParticipantRepository.hpp"
#include "pkg/sqldb/Queries.hpp"
#include "tests/unit/db/HeapInUse.hpp"
#include "tests/unit/db/LiveDatabases.hpp"

namespace {

class SteadyMemory : public ::testing::TestWithParam<db::Product> {
  protected:
    void SetUp() override {
        if (auto reason = livedb::SkipReason(GetParam()); !reason.empty()) GTEST_SKIP() << reason;
        space_ = std::make_unique<livedb::Namespace>(GetParam());
        auto opened = sqldb::OpenDb(db::DriverName(GetParam()), space_->connectionString());
        ASSERT_TRUE(opened) << opened.error().message;
        database_ = {std::move(*opened), sqldb::LendDb};
        ASSERT_TRUE(sqldb::MigrateTables());
        if (GetParam() == db::Product::sqlite) {
            // SQLite's page cache grows with the file up to 2 MB; kept small
            // here so that the heap measures this layer. One thread: every
            // statement below runs on the same pooled session as this one.
            db::Sql small;
            small << "PRAGMA cache_size = 20";
            ASSERT_TRUE(database_->execute(small));
        }
    }
    void TearDown() override {
        database_.reset();
        space_.reset();
    }

    // One participant joins a meeting and chats, and the departures of the
    // last `batch` participants are written in one statement, as the status
    // writer writes those of one second.
    void cycle(int i, size_t batch) {
        const std::string id = "c" + std::to_string(i);
        main::Connection connection;
        connection.set_id(id);
        connection.set_meetinfoid(1 + i % 50);
        connection.set_userroomid("seat" + std::to_string(i % 200));
        connection.set_status("join");
        ASSERT_TRUE(sqldb::AddConnection(connection));
        main::Chat chat;
        chat.set_id("m" + std::to_string(i));
        chat.set_text("hello from " + id);
        chat.set_meet_id(connection.meetinfoid());
        ASSERT_TRUE(sqldb::AddChat(chat));
        recent_.push_back(id);
        if (recent_.size() > kLongestBatch) recent_.erase(recent_.begin());
        const size_t from = recent_.size() > batch ? recent_.size() - batch : 0;
        ASSERT_TRUE(
            sqldb::updateParticipantListStatus({recent_.begin() + from, recent_.end()}, "left"));
    }

    static constexpr size_t kLongestBatch = 300;
    std::unique_ptr<livedb::Namespace> space_;
    lifetime::Lent<db::Database> database_;
    std::vector<std::string> recent_;
};

TEST_P(SteadyMemory, RepeatedWritesLeaveTheHeapWhereItWas) {
    // How many leave within a second takes ever new values on a server: the
    // measured part writes batch sizes the warm-up never wrote.
    int i = 0;
    for (; i < 300; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i, 1 + i % 20));
    const size_t before = livedb::HeapInUse();
    for (; i < 1300; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i, 21 + i % 280));
    const size_t after = livedb::HeapInUse();
    const long long grown = static_cast<long long>(after) - static_cast<long long>(before);
    std::printf("heap growth over 1000 cycles: %lld bytes\n", grown);
    // A statement kept per batch size, or bindings added per run, show as
    // hundreds of kilobytes here; a little noise is allowed.
    EXPECT_LT(grown, 128 * 1024) << "heap grew by " << grown << " bytes over 1000 cycles";
}

INSTANTIATE_TEST_SUITE_P(Products, SteadyMemory, ::testing::ValuesIn(livedb::Products()),
                         [](const auto& info) { return livedb::productName(info.param); });

}  // namespace
