// The services record on a fresh SQLite database, as the server starts and
// stops it: every service is reachable while the record lives, none after,
// and what was queued for the database reaches it before it closes.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "lib/lifetime/Lent.hpp"
#include "pkg/Config/Config.hpp"
#include "pkg/MeetService/MeetStore.hpp"
#include "pkg/initApp/Services.hpp"
#include "pkg/meeting/NodeMaster.hpp"
#include "pkg/meeting/Storage.hpp"
#include "pkg/sqldb/Db.hpp"
#include "pkg/sqldb/Queries.hpp"
#include "pkg/utils/UniqueId.hpp"

namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A browser's connection as the hub sees it, speaking the JSON framing: keeps
// the frames it is sent.
class Browser : public realtime::Transport {
  public:
    std::string_view Name() const override { return realtime::kTransportWebSocket; }
    realtime::ProtocolType Protocol() const override { return realtime::ProtocolType::json; }
    bool Emulation() const override { return false; }
    realtime::WriteStatus Write(realtime::Frame frame) override {
        std::lock_guard lock(mutex_);
        if (closed_) return realtime::WriteStatus::closed;
        received_ += *frame;
        return realtime::WriteStatus::ok;
    }
    void Close(const realtime::Disconnect& disconnect, bool) override {
        std::lock_guard lock(mutex_);
        if (!closed_) closedWith_ = disconnect.reason;
        closed_ = true;
    }
    std::string ClosedWith() const {
        std::lock_guard lock(mutex_);
        return closedWith_;
    }
    bool Received(std::string_view text) const {
        std::lock_guard lock(mutex_);
        return received_.find(text) != std::string::npos;
    }

  private:
    mutable std::mutex mutex_;
    std::string received_;
    bool closed_ = false;
    std::string closedWith_;
};

class ServicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_);
        saved_ = Config::Settings();
        auto& settings = Config::Settings();
        settings.Driver_name = "sqlite3";
        settings.Connection_string = database().string();
        settings.Admin_password.clear();
        settings.Use_json = true;
        // As the sample configuration has it: the whiteboard refuses a zero save period.
        settings.Whiteboard.OptimizedInterval = 30;
    }
    void TearDown() override {
        Config::Settings() = saved_;
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::filesystem::path database() const { return dir_ / "convoke.db"; }

    int64_t count(const google::protobuf::Descriptor* table, const db::Conditions& where) {
        auto opened = sqldb::OpenDb("sqlite3", database().string());
        EXPECT_TRUE(opened) << opened.error().message;
        if (!opened) return -1;
        return (*opened)->count(table, where).value_or(-1);
    }

    std::filesystem::path dir_ =
        std::filesystem::temp_directory_path() / ("convoke-services-" + utils::NewId());
    Config::ConfigModel saved_;
};

TEST_F(ServicesTest, QueuedWritesReachTheDatabaseBeforeItClosesAndNothingIsLentAfterwards) {
    meeting::MeetingPtr demo;
    {
        initApp::Services services;
        ASSERT_NE(meeting::NodeMaster(), nullptr);
        // The seeded demonstration meeting goes live, with its dispatcher.
        demo = MeetService::GetOrCreate(1).value();
        const auto& storage = meeting::GetStorage();
        main::Connection connection;
        connection.set_id("k1");
        connection.set_meetinfoid(1);
        connection.set_status("join");
        ASSERT_TRUE(storage.AddConnection(connection));
        storage.SetConnectionStatus("k1", "left");  // collected for a second first
        main::Chat chat;
        chat.set_id("c1");
        chat.set_meet_id(1);
        chat.set_text("said just before the end");
        ASSERT_TRUE(storage.AddChat(chat));  // queued
    }
    EXPECT_EQ(meeting::NodeMaster(), nullptr);
    EXPECT_TRUE(demo->BroadcastCH.Closed()) << "a live meeting's dispatcher stops with the store";
    EXPECT_EQ(count(main::Chat::descriptor(), {db::Eq("ID", std::string("c1"))}), 1);
    EXPECT_EQ(count(main::Connection::descriptor(), {db::Eq("Status", std::string("left"))}), 1);
}

// Shutdown while a participant is connected and has just chatted: the hub
// tells it, its departure and its message are stored, and nothing is touched
// after it is freed.
TEST_F(ServicesTest, AConnectedParticipantIsLetGoAndStoredOnShutdown) {
    auto browser = std::make_shared<Browser>();
    {
        initApp::Services services;
        main::UserRoom seat;
        seat.set_id("s1");
        seat.set_pid("pid-s1");
        seat.set_meetinfoid(1);
        seat.set_username("ann");
        ASSERT_TRUE(sqldb::AddParticipant(seat));

        auto client = services.hub().NewClient(browser);
        client->HandleMessage(R"({"id":1,"connect":{"token":"pid-s1"}})");
        client->HandleMessage(R"({"id":2,"subscribe":{"channel":"meet-1"}})");
        ASSERT_TRUE(eventually([] {
            auto live = MeetService::GET(1);
            return live && (*live)->GetUser("s1");
        }));
        client->HandleMessage(
            R"({"id":3,"publish":{"channel":"meet-1","data":{"chatMessage":{"chat":{"text":"last words"}}}}})");
        ASSERT_TRUE(eventually([&] { return browser->Received("last words"); }));
    }
    EXPECT_EQ(browser->ClosedWith(), "shutdown");
    EXPECT_EQ(count(main::Chat::descriptor(), {db::Eq("Text", std::string("last words"))}), 1);
    EXPECT_EQ(count(main::Connection::descriptor(), {db::Eq("Status", std::string("left"))}), 1);
}

TEST_F(ServicesTest, AnAccessorUsedAfterShutdownStopsTheProcessNamingIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            { initApp::Services services; }
            (void)MeetService::GET(1);
        },
        "MeetService::Store used outside the life of its owner");
}

}  // namespace
