// A database server that goes down under live writes and comes back: every
// chat row accepted meanwhile is stored exactly once and every departure
// reaches its connection row, without restarting anything but the database.
// Runs on a PostgreSQL and a MariaDB server of the test's own.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/lifetime/Lent.hpp"
#include "pkg/sqldb/ChatWriter.hpp"
#include "pkg/sqldb/Db.hpp"
#include "pkg/sqldb/Migration.hpp"
#include "pkg/sqldb/ParticipantRepository.hpp"
#include "pkg/sqldb/Queries.hpp"
#include "tests/unit/sqldb/RestartableServer.hpp"

namespace {

using namespace std::chrono_literals;

class Outage : public ::testing::TestWithParam<db::Product> {
  protected:
    void SetUp() override {
        if (auto reason = livedb::RestartableServer::SkipReason(GetParam()); !reason.empty())
            GTEST_SKIP() << reason;
        server_ = std::make_unique<livedb::RestartableServer>(GetParam());
        ASSERT_TRUE(server_->create());
        auto opened = sqldb::OpenDb(db::DriverName(GetParam()), server_->connectionString());
        ASSERT_TRUE(opened) << opened.error().message;
        database_ = {std::move(*opened), sqldb::LendDb};
        ASSERT_TRUE(sqldb::MigrateTables());
    }
    void TearDown() override {
        database_.reset();
        server_.reset();
    }

    int64_t count(const google::protobuf::Descriptor* table, const db::Conditions& where = {}) {
        auto n = database_->count(table, where);
        return n.value_or(-1);
    }

    std::unique_ptr<livedb::RestartableServer> server_;
    lifetime::Lent<db::Database> database_;
};

TEST_P(Outage, NothingAcceptedIsLostWhileTheDatabaseRestarts) {
    // The process's chat writer, with short pauses between retries.
    sqldb::ChatWriter::Options options;
    options.retryFirst = 50ms;
    options.retryMax = 400ms;
    sqldb::ChatWriter chats(sqldb::ChatWriter::DatabaseSink(), options);
    sqldb::participantRepository statuses;

    // A meeting at work: a message every 2 ms, a participant joining and
    // leaving every 10 ms.
    std::atomic<bool> stop{false};
    int posted = 0;
    std::vector<std::string> joined;
    std::thread meeting([&] {
        for (int i = 0; !stop; ++i) {
            main::Chat chat;
            chat.set_id("m" + std::to_string(i));
            chat.set_text("message " + std::to_string(i));
            chat.set_meet_id(1);
            chats.Add(std::move(chat));
            ++posted;
            if (i % 5 == 0) {
                main::Connection connection;
                connection.set_id("k" + std::to_string(i));
                connection.set_meetinfoid(1);
                connection.set_status("join");
                EXPECT_TRUE(statuses.AddConnection(connection));
                statuses.Set(connection.id(), "left");
                joined.push_back(connection.id());
            }
            std::this_thread::sleep_for(2ms);
        }
    });
    std::this_thread::sleep_for(500ms);
    server_->stop();
    std::this_thread::sleep_for(3s);
    const bool restarted = server_->start();
    std::this_thread::sleep_for(500ms);
    stop = true;
    meeting.join();
    ASSERT_TRUE(restarted);

    // The queues drain once the database answers again.
    auto settled = [&] {
        chats.Flush();
        return chats.Retained() == 0 && statuses.Retained() == 0 &&
               count(main::Connection::descriptor(), {db::Eq("Status", std::string("left"))}) ==
                   static_cast<int64_t>(joined.size());
    };
    for (int i = 0; i < 300 && !settled(); ++i) std::this_thread::sleep_for(100ms);

    EXPECT_GT(posted, 1000);
    EXPECT_EQ(count(main::Chat::descriptor()), posted);  // the key makes every row unique
    EXPECT_EQ(count(main::Connection::descriptor()), static_cast<int64_t>(joined.size()));
    EXPECT_EQ(count(main::Connection::descriptor(), {db::Eq("Status", std::string("left"))}),
              static_cast<int64_t>(joined.size()));
    EXPECT_EQ(count(main::Connection::descriptor(), {db::Eq("ExitDate", int64_t{0})}), 0);
}

INSTANTIATE_TEST_SUITE_P(Products, Outage,
                         ::testing::Values(db::Product::postgres, db::Product::mysql),
                         [](const auto& info) { return livedb::productName(info.param); });

}  // namespace
