/*
 * Gives each test one meeting, held as a live object and as a record in the fake storage under the
 * same numbers. SetUp swaps the global settings for test values and TearDown puts the saved copy
 * back, so settings don't leak between tests. A test joins users, sends requests to the parser
 * through dispatch and reads the responses from the fake publisher through published.
 */
#pragma once
// A live meeting with fake connections, a fake broadcast target, fake storage,
// hooks and a background pool of its own, for the dispatcher and its handlers.
#include <gtest/gtest.h>

#include "lib/lifetime/Lent.hpp"
#include "pkg/Config/Config.hpp"
#include "pkg/meeting/Background.hpp"
#include "pkg/meeting/Extensions.hpp"
#include "pkg/parser/Parser.hpp"
#include "tests/unit/MeetService/FakeStorage.hpp"
#include "tests/unit/meeting/Fakes.hpp"

namespace fixture {

class LiveMeeting : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = Config::Settings();
        Config::Settings().Use_json = useJson();
        Config::Settings().SfuServer.Apikey = "key";
        Config::Settings().SfuServer.Secret = "secret";
        Config::Settings().SfuServer.Url = "wss://media.example/rtc";
        storage.addMeet(7, 10);
    }
    void TearDown() override {
        // Waiting comes first, so that background work ends while the users, the meeting and the
        // test settings are still in place.
        meeting::WaitForBackground();
        fakes::dropUsers(meet);
        meet->BroadcastCH.Close();  // queued messages refer back to the meeting
        Config::Settings() = saved_;
    }
    virtual bool useJson() const { return true; }

    // A connected participant (in the meeting's users, its seat stored).
    std::shared_ptr<meeting::User> join(const std::string& id, int32_t role = 0,
                                        bool hidden = false) {
        auto user = fakes::makeUser(meet, id, role, hidden);
        // A nonzero role gets every permission; role 0 keeps what makeUser gave it.
        if (role != 0) *user->Participant->mutable_permission() = *adminPermission();
        auto& seat = storage.addSeat(meet->ID, id, role);
        seat.set_ishidden(hidden);
        meet->AddUser(user);
        return user;
    }

    static std::shared_ptr<main::Permission> adminPermission() {
        auto p = std::make_shared<main::Permission>();
        // Reflection covers fields added to the schema later, but SetBool aborts on a field that
        // is not a plain bool.
        for (int i = 0; i < main::Permission::descriptor()->field_count(); ++i)
            p->GetReflection()->SetBool(p.get(), main::Permission::descriptor()->field(i), true);
        return p;
    }

    meeting::ClientMessage message(const std::shared_ptr<meeting::User>& from,
                                   main::MessageRequest request) {
        return meeting::ClientMessage{from, meet,
                                      std::make_shared<main::MessageRequest>(std::move(request))};
    }
    void dispatch(const std::shared_ptr<meeting::User>& from, main::MessageRequest request) {
        parser::Parse(message(from, std::move(request)));
    }

    std::vector<main::MessageResponse> published() {
        std::vector<main::MessageResponse> out;
        for (auto& p : node.publisher->Published()) out.push_back(p.response);
        return out;
    }

    Config::ConfigModel saved_;
    fakes::FakeStorage storage;
    meeting::Extensions hooks;  // none plugged in unless a test sets one
    // Declared after hooks, so it is destroyed before them.
    lifetime::Lease hooksLent = meeting::LendExtensions(hooks);
    fakes::PublisherScope node;
    lifetime::Lent<meeting::BackgroundPool> background{std::make_unique<meeting::BackgroundPool>(),
                                                       meeting::LendBackground};
    // Declared last, so this reference is dropped before the pool, publisher and storage go. It is
    // built before SetUp runs, under the earlier settings.
    std::shared_ptr<meeting::Meeting> meet = fakes::makeMeeting(7, 10);
};

}  // namespace fixture
