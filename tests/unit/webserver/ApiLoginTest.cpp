// Password work off the API's path and Login's answers under pressure: a busy
// password pool, repeated failures, a failing database. Runs over the SQLite
// database the test program shares (ApiLiveTest.cpp).
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/sqldb/Db.hpp"
#include "pkg/sqldb/Password.hpp"
#include "pkg/sqldb/Queries.hpp"
#include "pkg/utils/UniqueId.hpp"
#include "pkg/webserver/Api.hpp"
#include "pkg/webserver/ApiOperations.hpp"
#include "pkg/webserver/PasswordPool.hpp"

namespace {

using namespace webserver;
using nlohmann::json;

// Wraps the call in the Type, Data and Secret envelope and hands it to HandleApiBody in process.
// An empty body becomes a null value, because json::parse throws on empty text; reading "Status"
// from that returned value then gives null, so the comparison fails instead of throwing.
json apiCall(const std::string& type, const json& data, const std::string& secret = "") {
    json envelope = {{"Type", type}, {"Data", data}, {"Secret", secret}};
    auto answer = HandleApiBody(envelope.dump());
    return answer.body.empty() ? json() : json::parse(answer.body);
}

// Returns only the status of the answer. The address is a separate argument, not part of the JSON,
// so a test chooses which address a failure is counted against.
std::string login(const std::string& userName, const std::string& password,
                  const std::string& address = "") {
    return HandleLogin(json{{"UserName", userName}, {"Password", password}}.dump(), address)
        .status();
}

// The fresh id in the user name keeps accounts apart in the shared database, so failures counted
// against one test's name cannot refuse the login of another's.
std::string newAccount(const std::string& password) {
    main::PanelUser account;
    account.set_id(utils::NewId());
    account.set_guid(utils::NewSecretId());
    account.set_username("login-" + account.id());
    account.set_password(sqldb::HashPassword(password).value());
    EXPECT_TRUE(sqldb::AddPanelUser(account));
    return account.username();
}

// Polls without a deadline, so the condition must be certain to come true.
void waitUntil(const std::function<bool()>& condition) {
    while (!condition()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Fills a pool: every thread busy and every queue place taken, until released.
class HeldPool {
  public:
    // Works in two stages. With 1 thread and 2 queue places, one piece is started first and two
    // more are then left waiting, three holders in all.
    explicit HeldPool(PasswordPool& pool) : gate_(release_.get_future().share()) {
        auto piece = [this] {
            started_ += 1;
            gate_.wait();
            return 1;
        };
        // Run gives back the piece's result, so each call blocks until its piece is done and needs
        // a thread of its own.
        for (std::size_t i = 0; i < pool.Threads(); ++i)
            holders_.push_back(
                std::async(std::launch::async, [&pool, piece] { return pool.Run(piece); }));
        // The queue may be filled only once every pool thread holds a piece. Otherwise the first
        // pieces could still stand in the queue and later ones would be refused.
        waitUntil([&] { return started_ == static_cast<int>(pool.Threads()); });
        for (std::size_t i = 0; i < pool.QueueLimit(); ++i)
            holders_.push_back(
                std::async(std::launch::async, [&pool, piece] { return pool.Run(piece); }));
        waitUntil([&] { return pool.Waiting() == pool.QueueLimit(); });
    }
    // A second set_value on the promise would throw, hence the flag. The gate has to open before
    // the members go, since the futures of std::async wait for their threads when destroyed.
    ~HeldPool() {
        if (!released_) Release();
    }
    // Lets every held piece run; true when each one ran.
    bool Release() {
        released_ = true;
        release_.set_value();
        bool all = true;
        // A refused piece yields nullopt, which is not equal to 1. After the first such result the
        // remaining futures are not read here; they are joined when holders_ is destroyed.
        for (auto& holder : holders_) all = all && holder.get() == 1;
        return all;
    }

  private:
    // The order of these members matters: gate_ is made from release_, and holders_ comes last so
    // that its threads are joined while the gate and the counter still exist.
    std::promise<void> release_;
    std::shared_future<void> gate_;
    std::atomic<int> started_ = 0;
    bool released_ = false;
    std::vector<std::future<std::optional<int>>> holders_;
};

TEST(PasswordPool, AFullPoolAnswersAtOnceAndRunsWhatItTook) {
    PasswordPool pool(1, 2);
    HeldPool held(pool);
    EXPECT_EQ(pool.Run([] { return 7; }), std::nullopt) << "no place left: refused, not queued";
    EXPECT_TRUE(held.Release());
    EXPECT_EQ(pool.Run([] { return 7; }), 7);
}

TEST(ApiLogin, AFloodOfPasswordWorkLeavesTheRestOfTheApiAnswering) {
    const std::string name = newAccount("right-pw");
    // Made before the pool is filled, so that Join and GetMeetInfo have a real meeting to work on.
    const auto meet = apiCall("CreateMeet", {{"Title", "flooded"}}, "integration-secret");
    ASSERT_EQ(meet["Status"], "ok") << meet;
    {
        HeldPool held(Passwords());
        // Everything below answers while the password pool is full.
        EXPECT_EQ(login(name, "right-pw"), "error");
        EXPECT_EQ(
            apiCall("Register", {{"UserName", "late-" + name}, {"Password", "pw-1234"}})["Status"],
            "badRequest");
        EXPECT_EQ(apiCall("Join", {{"MeetID", meet["ID"]}, {"UserName", "guest"}})["Status"], "ok");
        EXPECT_EQ(apiCall("GetMeetInfo", {{"ID", meet["ID"]}})["Status"], "ok");
        EXPECT_TRUE(held.Release());
    }
    // The same name and password pass now, so the earlier error came from the full pool and not
    // from the account.
    EXPECT_EQ(login(name, "right-pw"), "ok");
    EXPECT_EQ(login("late-" + name, "pw-1234"), "userNameNotFound")
        << "a refused Register stores nothing";
}

TEST(ApiLogin, RepeatedFailuresAreRefusedForAWhile) {
    const std::string name = newAccount("right-pw");
    // The five wrong attempts still get the ordinary answer; the refusal shows from the sixth
    // attempt on.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login(name, "wrong", "192.0.2.1"), "passNotMatch");
    // Refused whatever the password and wherever from, without a check.
    EXPECT_EQ(login(name, "right-pw", "192.0.2.1"), "error");
    EXPECT_EQ(login(name, "right-pw", "192.0.2.2"), "error");

    // Guessing many names from one address refuses that address.
    const std::string other = newAccount("other-pw");
    // Every guess uses a new name, so no name fails more than once and only the count of the
    // address grows.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(login("nobody-" + utils::NewId(), "x", "192.0.2.3"), "userNameNotFound");
    // The same correct login is refused from one address and accepted from another, so it is the
    // address that is refused and not the name.
    EXPECT_EQ(login(other, "other-pw", "192.0.2.3"), "error");
    EXPECT_EQ(login(other, "other-pw", "192.0.2.4"), "ok");
}

TEST(ApiLogin, ADatabaseErrorIsNotAMissingAccount) {
    const std::string name = newAccount("right-pw");
    auto database = sqldb::GetDb();
    ASSERT_TRUE(database);
    const std::string table = (*database)->table(main::PanelUser::descriptor())->name();
    auto rename = [&](const std::string& from, const std::string& to) {
        db::Sql sql;
        sql << "ALTER TABLE \"" << from << "\" RENAME TO \"" << to << "\"";
        return (*database)->execute(sql).has_value();
    };
    ASSERT_TRUE(rename(table, table + "_away"));
    // The answers are only kept here and compared once the table has its name back, so no failed
    // check can leave the shared database without it.
    const std::string during = login(name, "right-pw");
    const std::string unknownDuring = login("nobody-" + utils::NewId(), "x");
    ASSERT_TRUE(rename(table + "_away", table));
    EXPECT_EQ(during, "dbError");
    EXPECT_EQ(unknownDuring, "dbError");
    EXPECT_EQ(login(name, "right-pw"), "ok");
}

}  // namespace
