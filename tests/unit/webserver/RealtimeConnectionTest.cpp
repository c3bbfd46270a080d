// The connection lifecycle on the real hub node, with in-process transports
// speaking the JSON framing of the client protocol, the real meeting store and
// a fake database.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dto/RealtimeCodec.hpp"
#include "lib/realtime/Node.hpp"
#include "pkg/Config/Config.hpp"
#include "pkg/MeetService/MeetStore.hpp"
#include "pkg/logger/LogCapture.hpp"
#include "pkg/meeting/Background.hpp"
#include "pkg/meeting/Extensions.hpp"
#include "pkg/meeting/User.hpp"
#include "pkg/parser/Parser.hpp"
#include "pkg/webserver/RealtimeConnection.hpp"
#include "tests/unit/MeetService/FakeStorage.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The condition is tested before the clock, so it runs at least once even with a zero timeout. It
// runs on the test's thread while the node's threads work, so whatever it reads must be guarded
// against them.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A browser's connection as the node sees it: records the replies it is sent.
class Browser : public realtime::Transport {
  public:
    std::string_view Name() const override { return realtime::kTransportWebSocket; }
    realtime::ProtocolType Protocol() const override { return realtime::ProtocolType::json; }
    bool Emulation() const override { return false; }
    // One frame may carry several JSON replies separated by newlines; each is parsed and stored on
    // its own, and empty lines are skipped. After Close nothing more is recorded, so a stored
    // reply is known to have come before the close.
    realtime::WriteStatus Write(realtime::Frame frame) override {
        std::lock_guard lock(mutex_);
        if (closed_) return realtime::WriteStatus::closed;
        size_t start = 0;
        while (start < frame->size()) {
            size_t end = frame->find('\n', start);
            // The last reply may have no newline after it. The end is then the frame's size, and
            // start moves past it, which ends the loop.
            if (end == std::string::npos) end = frame->size();
            if (end > start) replies_.push_back(json::parse(frame->substr(start, end - start)));
            start = end + 1;
        }
        return realtime::WriteStatus::ok;
    }
    void Close(const realtime::Disconnect& disconnect, bool) override {
        std::lock_guard lock(mutex_);
        // The first reason is kept; a later Close does not replace it.
        if (!closed_) closed_ = disconnect;
    }

    std::optional<realtime::Disconnect> Closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // Pushes carry no id and count as 0 here, so they never match a request, whose ids start at 1
    // in these tests. If an id was used twice, the first reply is returned.
    std::optional<json> Reply(uint32_t id) const {
        std::lock_guard lock(mutex_);
        for (const auto& r : replies_)
            if (r.value("id", 0u) == id) return r;
        return std::nullopt;
    }
    // The envelopes pushed to this browser: messages and publications.
    std::vector<main::MessageResponse> Envelopes() const {
        // Envelopes come in two shapes, under push.message.data and push.pub.data. Other pushes,
        // such as join and leave, leave data null and are skipped, as is data that does not
        // decode.
        std::lock_guard lock(mutex_);
        std::vector<main::MessageResponse> out;
        for (const auto& r : replies_) {
            if (!r.contains("push")) continue;
            const auto& push = r["push"];
            const json* data = nullptr;
            if (push.contains("message")) data = &push["message"]["data"];
            if (push.contains("pub")) data = &push["pub"]["data"];
            if (!data) continue;
            main::MessageResponse response;
            if (dto::Decode(data->dump(), response)) out.push_back(response);
        }
        return out;
    }
    // Whether any frame this browser was sent contains the text.
    bool Mentions(std::string_view text) const {
        // Searches the whole frame as text, keys and nested values included, so a leaked key is
        // found wherever it stands.
        std::lock_guard lock(mutex_);
        for (const auto& r : replies_)
            if (r.dump().find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<json> Replies() const {
        std::lock_guard lock(mutex_);
        return replies_;
    }
    // Takes no lock itself, because Envelopes does and std::mutex cannot be locked twice by one
    // thread. The match runs on copies, outside the lock.
    bool Received(const std::function<bool(const main::MessageResponse&)>& match) const {
        for (const auto& e : Envelopes())
            if (match(e)) return true;
        return false;
    }

  private:
    // Guards the replies and the close reason, which the node's threads write while the test reads
    // them; mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<json> replies_;
    std::optional<realtime::Disconnect> closed_;
};

class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The settings are shared by the whole program, so a copy is kept and TearDown puts it
        // back.
        saved_ = Config::Settings();
        Config::Settings().Use_json = true;
        Config::Settings().SfuServer.Apikey = "key";
        Config::Settings().SfuServer.Secret = "secret";
        // Meeting 3 has room for two. The tests of a full meeting and of a displaced connection
        // depend on this limit.
        storage.addMeet(3, 2);
        // Hands client publications to the real parser, so a published message takes effect in the
        // meeting.
        store->Dispatch = [](const meeting::ClientMessage& m) { parser::Parse(m); };
        realtime::NodeOptions options;
        webserver::SetupRealtimeNode(options);
        // Set after SetupRealtimeNode has filled the options, so that these values are the ones
        // the node gets.
        options.handlerThreads = 3;
        options.tickInterval = 10ms;
        options.pingInterval = 0ms;
        node = std::make_unique<realtime::Node>(std::move(options));
        ASSERT_TRUE(node->Run());
        broadcasts = webserver::UseRealtimeNode(*node);
    }
    void TearDown() override {
        // The node stops first, so that no connection starts new work while the rest is taken
        // down. Background work is then waited for, since it may still use the store and the fake
        // database, and only after that are the meetings stopped and dropped.
        node->Shutdown();
        broadcasts.reset();
        meeting::WaitForBackground();
        std::lock_guard lock(store->Mu);
        for (auto& [id, meet] : store->Meets) {
            // Each meeting's broadcast channel is stopped and closed before the map lets go of the
            // meeting.
            meet->BroadcastCH.Stop();
            meet->BroadcastCH.Close();
        }
        store->Meets.clear();
        Config::Settings() = saved_;
    }

    struct Connected {
        std::shared_ptr<Browser> browser;
        std::shared_ptr<realtime::Client> client;
    };

    // Sends the connect command with id 1 and waits for its reply. Refused seats get that reply
    // too before they are closed, so this also serves the tests of refusals. The checks are EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    Connected connect(const std::string& token) {
        auto browser = std::make_shared<Browser>();
        auto client = node->NewClient(browser);
        client->HandleMessage(json{{"id", 1}, {"connect", {{"token", token}}}}.dump());
        EXPECT_TRUE(eventually([&] { return browser->Reply(1).has_value(); }));
        return {browser, client};
    }
    // Connects and subscribes to meeting 3 with ids 1 and 2, so a test that goes on with the same
    // client numbers its requests from 3.
    Connected enter(const std::string& token) {
        auto c = connect(token);
        c.client->HandleMessage(R"({"id":2,"subscribe":{"channel":"meet-3"}})");
        EXPECT_TRUE(eventually([&] { return c.browser->Reply(2).has_value(); }));
        EXPECT_TRUE(eventually(
            [&] { return c.browser->Received([](auto& e) { return e.has_meet_status(); }); }));
        // The user joins its meeting right after its snapshot was sent.
        const std::string seatId = token.substr(4);
        // The seat id is the token without its first four characters: "pid-a" gives "a". Waiting
        // for the user, its 20-character connection id and the subscription lets tests read all
        // three at once after enter returns.
        EXPECT_TRUE(eventually([&] {
            auto live = MeetService::GET(3);
            if (!live) return false;
            auto user = (*live)->GetUser(seatId);
            return user && (*user)->Client->UserID() == seatId &&
                   (*user)->UserRoom->connection().id().size() == 20 &&
                   (*user)->Client->IsSubscribed("meet-3");
        }));
        return c;
    }
    // Throws when the meeting is not live, so it may be called only after someone has entered.
    meeting::MeetingPtr meet() { return MeetService::GET(3).value(); }

    // Members are destroyed in reverse order, which this list relies on: hooks outlives its lease,
    // the dispatch pool outlives the store that was given it, and the node goes before the store
    // and the fake database.
    Config::ConfigModel saved_;
    fakes::FakeStorage storage;
    meeting::Extensions hooks;
    lifetime::Lease hooksLent = meeting::LendExtensions(hooks);
    lifetime::Lent<meeting::BackgroundPool> background{std::make_unique<meeting::BackgroundPool>(),
                                                       meeting::LendBackground};
    MeetService::DispatchPool dispatchers{2};
    lifetime::Lent<MeetService::MeetStoreMd> store{
        std::make_unique<MeetService::MeetStoreMd>(dispatchers), MeetService::LendStore};
    std::unique_ptr<realtime::Node> node;
    lifetime::Lent<meeting::ChannelPublisher> broadcasts;
};

TEST_F(ConnectionTest, UnknownOrEmptyJoinKeysGetUserNotFoundAndAreClosed) {
    for (const std::string token : {"no-such-key", ""}) {
        auto c = connect(token);
        ASSERT_TRUE(eventually([&] { return c.browser->Closed().has_value(); })) << token;
        EXPECT_EQ(c.browser->Closed()->code, 3503u);
        // Browser records nothing after Close, so finding this notice also shows that it was sent
        // before the connection was closed.
        EXPECT_TRUE(c.browser->Received(
            [](auto& e) { return e.meet_control().meet_control() == main::UserNotFound; }));
    }
}

// The join key only finds the seat: other clients know a connection by its
// seat's id, in join and leave pushes alike, and no frame carries a key.
TEST_F(ConnectionTest, OthersSeeASeatsIdNeverItsJoinKey) {
    storage.addSeat(3, "a");
    // The last argument makes this the moderator's seat.
    storage.addSeat(3, "m", 1);
    auto a = enter("pid-a");
    auto m = enter("pid-m");
    EXPECT_EQ(m.client->UserID(), "m");
    // Looks for a join or leave push whose client info names the user. It reads a's replies, so it
    // shows what another participant learns.
    const auto pushed = [&](const char* kind, const std::string& user) {
        for (const auto& r : a.browser->Replies())
            if (r.contains("push") && r["push"].contains(kind) &&
                r["push"][kind]["info"]["user"] == user)
                return true;
        return false;
    };
    ASSERT_TRUE(eventually([&] { return pushed("join", "m"); }));
    // Stands for the browser going away: the transport is reported closed without any command from
    // the client.
    m.client->TransportClosed(realtime::DisconnectConnectionClosed());
    ASSERT_TRUE(eventually([&] { return pushed("leave", "m"); }));
    EXPECT_FALSE(a.browser->Mentions("pid-m"));
    EXPECT_FALSE(m.browser->Mentions("pid-a"));
}

TEST_F(ConnectionTest, OnlyTheOwnMeetingsChannelMayBeSubscribed) {
    // Meeting 4 exists, so "meet-4" is refused because it is not the seat's own meeting and not
    // because it is missing. "meet-03" would pass if only the number were compared.
    storage.addMeet(4);
    storage.addSeat(3, "a");
    auto a = connect("pid-a");
    const std::vector<std::string> refused = {"meet-4",  "meet-", "meet-3x", "meet-03",
                                              "meet-3/", "news",  "MEET-3"};
    // The seven refused channels get the ids 2 to 8 and the accepted one gets 9, so id k belongs
    // to refused[k - 2].
    uint32_t id = 2;
    for (const auto& channel : refused)
        a.client->HandleMessage(json{{"id", id++}, {"subscribe", {{"channel", channel}}}}.dump());
    // Sent last, so that once its reply is there the earlier refusals can be read without waiting
    // for each.
    a.client->HandleMessage(json{{"id", id}, {"subscribe", {{"channel", "meet-3"}}}}.dump());
    ASSERT_TRUE(eventually([&] { return a.browser->Reply(id).has_value(); }));
    for (uint32_t k = 2; k < id; ++k) {
        EXPECT_EQ((*a.browser->Reply(k))["error"]["code"], 103) << refused[k - 2];
        EXPECT_FALSE(a.client->IsSubscribed(refused[k - 2]));
    }
    EXPECT_TRUE(a.browser->Reply(id)->contains("subscribe"));
    ASSERT_TRUE(eventually(
        [&] { return a.browser->Received([](auto& e) { return e.has_meet_status(); }); }));
    int snapshots = 0;
    for (const auto& e : a.browser->Envelopes()) snapshots += e.has_meet_status();
    EXPECT_EQ(snapshots, 1);  // only the own channel joined
    // The refused subscribe did not even load meeting 4 into the store.
    EXPECT_FALSE(MeetService::GET(4).has_value());
}

// Every accepted subscribe joins again (a snapshot, an announcement and a
// stored connection row); cycling subscribe and unsubscribe in one frame is
// answered "too many requests" beyond the rate, and those join nothing.
TEST_F(ConnectionTest, ResubscribingIsRateLimitedAndARefusedOneJoinsNothing) {
    storage.addSeat(3, "w");
    storage.addSeat(3, "a");
    auto w = enter("pid-w");
    auto a = enter("pid-a");
    std::string cycles;
    uint32_t id = 10;
    // Ids start at 10 and alternate: unsubscribes take the even ones and subscribes the odd ones,
    // up to 209 for the last subscribe.
    for (int i = 0; i < 100; ++i) {
        cycles += json{{"id", id++}, {"unsubscribe", {{"channel", "meet-3"}}}}.dump() + "\n";
        cycles += json{{"id", id++}, {"subscribe", {{"channel", "meet-3"}}}}.dump() + "\n";
    }
    // Drops the newline after the last command, so the frame does not end in an empty one.
    cycles.pop_back();
    a.client->HandleMessage(cycles);
    ASSERT_TRUE(eventually([&] { return a.browser->Reply(id - 1).has_value(); }));
    int accepted = 0, refused = 0;
    // Walks over the subscribes only, 11, 13 and so on up to 209. Each must have been either
    // accepted or refused with code 111, which the sum of 100 below confirms.
    for (uint32_t k = 11; k < id; k += 2) {
        const auto reply = *a.browser->Reply(k);
        accepted += reply.contains("subscribe");
        refused += reply.contains("error") && reply["error"]["code"] == 111;
    }
    EXPECT_EQ(accepted + refused, 100);
    // How many pass depends on timing, so only a lower bound for the refusals is checked; the
    // counts below are worked out from the number accepted.
    EXPECT_GT(refused, 50);
    const auto count = [](const Browser& b,
                          const std::function<bool(const main::MessageResponse&)>& match) {
        int n = 0;
        for (const auto& e : b.Envelopes()) n += match(e);
        return n;
    };
    EXPECT_TRUE(eventually([&] {
        // The 1 is the snapshot from enter. With 10 accepted subscribes, a must hold 11 snapshots,
        // and a refused one would not add to them.
        return count(*a.browser, [](auto& e) { return e.has_meet_status(); }) == 1 + accepted;
    }));
    EXPECT_TRUE(eventually([&] {
        // The other participant sees the same number of announcements: one for a's first entry and
        // one for each accepted subscribe.
        return count(*w.browser, [](auto& e) {
                   return e.new_participant().participant().id() == "a";
               }) == 1 + accepted;
    }));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(storage.mutex);
        // One stored row each for the first entries of w and a, plus one for each accepted
        // subscribe. Rows are stored on other threads, so they are polled for under the storage
        // lock.
        return storage.connections.size() == static_cast<size_t>(2 + accepted);
    }));
    // Going over the rate costs the client its subscribes but not its connection.
    EXPECT_FALSE(a.browser->Closed().has_value());
}

TEST_F(ConnectionTest, BlockedSeatsAndMeetingsThatCannotLoadAreClosedWithoutNotice) {
    storage.addSeat(3, "b").set_block(true);
    // Meeting 99 was never added to the storage, so this seat is found but its meeting cannot be
    // loaded.
    storage.addSeat(99, "lost");
    logger::LogCapture log;
    for (const std::string token : {"pid-b", "pid-lost"}) {
        auto c = connect(token);
        ASSERT_TRUE(eventually([&] { return c.browser->Closed().has_value(); })) << token;
        EXPECT_EQ(c.browser->Closed()->code, 3503u);
        // The close code is the same as for an unknown key, but here no envelope explains it to
        // the client.
        EXPECT_TRUE(c.browser->Envelopes().empty());
    }
    EXPECT_TRUE(log.contains("block user :  name-b"));
    EXPECT_TRUE(log.contains("meet not exist :  99"));
}

TEST_F(ConnectionTest, AdmissionSubscribeAndJoin) {
    storage.addSeat(3, "a");
    storage.addSeat(3, "m", 1);
    // Has to exist before the first connection, as the connect and subscribe lines checked below
    // are written during enter.
    logger::LogCapture log;
    auto a = enter("pid-a");
    EXPECT_EQ((*a.browser->Reply(2))["subscribe"]["data"], json::parse(R"({"msg":"welcome"})"));
    // The join key is a credential: clients are named by their seat's id.
    EXPECT_TRUE(log.contains("[user a] connected via websocket with protocol: json"));
    EXPECT_TRUE(log.contains("[user a] subscribes on meet-3"));
    EXPECT_FALSE(log.contains("pid-a"));

    main::MeetStatus status;
    for (const auto& e : a.browser->Envelopes())
        if (e.has_meet_status()) status = e.meet_status();
    EXPECT_EQ(status.participant().id(), "a");
    // With no permission text of its own, an ordinary seat gets audio but not video.
    EXPECT_TRUE(status.participant().permission().audio());
    EXPECT_FALSE(status.participant().permission().video());
    EXPECT_FALSE(status.token().empty());
    EXPECT_EQ(meet()->OnlineUserCount.load(), 1);

    auto m = enter("pid-m");
    EXPECT_TRUE(eventually([&] {
        return a.browser->Received(
            [](auto& e) { return e.new_participant().participant().id() == "m"; });
    }));
    main::MeetStatus moderator;
    for (const auto& e : m.browser->Envelopes())
        if (e.has_meet_status()) moderator = e.meet_status();
    EXPECT_TRUE(moderator.participant().permission().office());  // all eight for a moderator
    // The snapshot lists those already in the meeting, so the second to enter finds the first
    // there.
    EXPECT_TRUE(moderator.user_list().contains("a"));

    // A connection row may be stored after enter has returned, so the test waits for both before
    // it reads the first.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(storage.mutex);
        return storage.connections.size() == 2u;
    }));
    EXPECT_EQ(storage.connections[0].status(), "join");
}

TEST_F(ConnectionTest, APublicationIsDispatchedAndLeftUnanswered) {
    storage.addSeat(3, "a");
    auto a = enter("pid-a");
    a.client->HandleMessage(
        R"({"id":3,"publish":{"channel":"meet-3","data":{"raiseHand":{"userId":"a"}}}})");
    // Seeing the raised hand come back shows that the message went through the dispatcher. Only
    // then is the missing reply checked, when the publication has surely been handled.
    ASSERT_TRUE(eventually(
        [&] { return a.browser->Received([](auto& e) { return e.has_raise_hand(); }); }));
    EXPECT_FALSE(a.browser->Reply(3).has_value());

    // On a channel the client has not subscribed: "permission denied".
    a.client->HandleMessage(
        R"({"id":4,"publish":{"channel":"meet-4","data":{"raiseHand":{"userId":"a"}}}})");
    ASSERT_TRUE(eventually([&] { return a.browser->Reply(4).has_value(); }));
    EXPECT_EQ((*a.browser->Reply(4))["error"]["code"], 103);
}

// The text replaces the default permission as a whole: with only video given, audio is off
// although the default has it on. Text that does not parse leaves the default, so "bad" keeps
// audio.
TEST_F(ConnectionTest, ASeatsPermissionTextWinsUnlessItIsInvalid) {
    storage.addSeat(3, "own").set_permissionstr(R"({"video":true})");
    storage.addSeat(3, "bad").set_permissionstr("{broken");
    auto own = enter("pid-own");
    auto bad = enter("pid-bad");
    EXPECT_TRUE((*meet()->GetUser("own"))->Participant->permission().video());
    EXPECT_FALSE((*meet()->GetUser("own"))->Participant->permission().audio());
    EXPECT_TRUE((*meet()->GetUser("bad"))->Participant->permission().audio());
}

TEST_F(ConnectionTest, ASecondConnectionDisplacesTheFirstAndKeepsItsPermission) {
    storage.addSeat(3, "a");
    storage.addSeat(3, "b");
    auto first = enter("pid-a");
    auto other = enter("pid-b");
    // The moderator's change in memory only: the seat keeps no text.
    {
        auto m = meet();
        // The permission is copied, changed and written back through SetUserPermission, so the
        // meeting makes the change itself. The empty last argument leaves the seat without a text
        // from which the new connection could restore the board.
        const auto& a = **m->GetUser("a");
        auto permission = *m->PermissionOf(a);
        permission.set_board(true);
        ASSERT_TRUE(m->SetUserPermission(a, permission, "").has_value());
    }
    // Started after the first two entries, so the lines found below come from the displacement.
    logger::LogCapture log;
    auto second = enter("pid-a");

    ASSERT_TRUE(eventually([&] { return first.browser->Closed().has_value(); }));
    EXPECT_EQ(first.browser->Closed()->code, 3503u);
    EXPECT_TRUE(first.browser->Received(
        [](auto& e) { return e.meet_control().meet_control() == main::ExistUser; }));
    EXPECT_TRUE(log.contains("user exist :  name-a"));
    ASSERT_TRUE(eventually([&] { return log.contains("exist user disconnect :  name-a"); }));
    // The board right existed only in memory, so finding it here shows that it was carried over
    // from the displaced user.
    EXPECT_TRUE((*meet()->GetUser("a"))->Participant->permission().board());
    // Still a and b. The meeting was already full with its two places, yet the second connection
    // of a was let in, because it takes over a place instead of adding one.
    EXPECT_EQ(meet()->OnlineUserCount.load(), 2);
    // Nobody was told that "a" left.
    EXPECT_FALSE(other.browser->Received([](auto& e) { return e.has_remove_user(); }));
}

TEST_F(ConnectionTest, AFullMeetingRefusesTheNextConnection) {
    storage.addSeat(3, "a");
    storage.addSeat(3, "b");
    storage.addSeat(3, "c");
    auto a = enter("pid-a");
    auto b = enter("pid-b");
    // Uses connect and not enter, since the third connection is turned away before it could
    // subscribe, and enter would wait for a snapshot that never comes.
    auto c = connect("pid-c");
    ASSERT_TRUE(eventually([&] { return c.browser->Closed().has_value(); }));
    EXPECT_TRUE(c.browser->Received(
        [](auto& e) { return e.meet_control().meet_control() == main::UserCountLimitErr; }));
    EXPECT_EQ(meet()->OnlineUserCount.load(), 2);
}

TEST_F(ConnectionTest, LeavingRemovesTheUserAnnouncesItAndReportsLeft) {
    storage.addSeat(3, "a");
    storage.addSeat(3, "b");
    auto a = enter("pid-a");
    auto b = enter("pid-b");
    // Read while the user is still in the meeting; after the leave there is no user to ask for it.
    const std::string connectionId = (*meet()->GetUser("a"))->UserRoom->connection().id();
    a.client->TransportClosed(realtime::DisconnectConnectionClosed());
    ASSERT_TRUE(eventually(
        [&] { return b.browser->Received([](auto& e) { return e.remove_user().id() == "a"; }); }));
    EXPECT_FALSE(meet()->GetUser("a").has_value());
    EXPECT_EQ(meet()->OnlineUserCount.load(), 1);
    // The status is written in the background, so that work must finish before the list is read.
    meeting::WaitForBackground();
    ASSERT_EQ(storage.statuses.size(), 1u);
    EXPECT_EQ(storage.statuses[0], (std::pair<std::string, std::string>{connectionId, "left"}));
}

TEST_F(ConnectionTest, RefreshExtendsTheConnectionBy6000Seconds) {
    storage.addSeat(3, "a");
    auto a = enter("pid-a");
    a.client->HandleMessage(R"({"id":5,"refresh":{"token":"pid-a"}})");
    ASSERT_TRUE(eventually([&] { return a.browser->Reply(5).has_value(); }));
    // A missing ttl reads as 0 and fails the lower bound. The range leaves ten seconds for a slow
    // run between the refresh and the moment the ttl is worked out.
    const auto ttl = (*a.browser->Reply(5))["refresh"].value("ttl", 0);
    EXPECT_GE(ttl, 5990);
    EXPECT_LE(ttl, 6000);
}

TEST_F(ConnectionTest, AHiddenParticipantJoinsQuietly) {
    storage.addSeat(3, "v");
    storage.addSeat(3, "h").set_ishidden(true);
    auto visible = enter("pid-v");
    auto hidden = enter("pid-h");
    // That something does not happen cannot be polled for, so a fixed pause gives a wrong
    // announcement or row the time to appear.
    std::this_thread::sleep_for(100ms);  // time for a stored connection that must not come
    meeting::WaitForBackground();
    EXPECT_FALSE(visible.browser->Received([](auto& e) {
        return e.has_new_participant() && e.new_participant().participant().id() == "h";
    }));
    // The single row belongs to the visible participant; the hidden one leaves none but still
    // counts among the users online.
    EXPECT_EQ(storage.connections.size(), 1u);
    EXPECT_EQ(meet()->OnlineUserCount.load(), 2);
}

}  // namespace
