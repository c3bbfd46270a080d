// The services record on a fresh SQLite database, as the server starts and
// stops it: every service is reachable while the record lives, none after,
// and what was queued for the database reaches it before it closes.
#include <filesystem>

#include <gtest/gtest.h>

#include "lib/lifetime/Lent.hpp"
#include "pkg/Config/Config.hpp"
#include "pkg/MeetService/MeetStore.hpp"
#include "pkg/initApp/Services.hpp"
#include "pkg/meeting/NodeMaster.hpp"
#include "pkg/meeting/Storage.hpp"
#include "pkg/sqldb/Db.hpp"
#include "pkg/utils/UniqueId.hpp"

namespace {

class ServicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_);
        saved_ = Config::Settings();
        auto& settings = Config::Settings();
        settings.Driver_name = "sqlite3";
        settings.Connection_string = database().string();
        settings.Admin_password.clear();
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
