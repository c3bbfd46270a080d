/*
 * Exercises a live meeting through its public calls: adding and removing users with the online
 * count kept in step, the user limit, the views of the user list, the filing of chat messages and
 * the sending of responses. The fixture builds a fresh meeting for each test and empties it
 * afterwards. Broadcasts are seen through a lent fake publisher, direct messages through the
 * user's fake client, and failures that are only logged through a log capture.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/logger/LogCapture.hpp"
#include "pkg/meeting/ChatMaps.hpp"
#include "pkg/meeting/Meeting.hpp"
#include "pkg/meeting/User.hpp"
#include "tests/unit/meeting/Fakes.hpp"

namespace {

using fakes::makeMeeting;
using fakes::makeUser;

class MeetingTest : public ::testing::Test {
  protected:
    // Users hold their meeting and the meeting holds them, so without this neither would be freed.
    void TearDown() override { fakes::dropUsers(meet); }
    // Id 7 gives the channel name meet-7 expected below, and the limit of 3 is reached with few
    // users.
    std::shared_ptr<meeting::Meeting> meet = makeMeeting(7, 3);
};

TEST_F(MeetingTest, ReplacingAnEntryOrRemovingAnAbsentIdLeavesTheCountAlone) {
    auto first = makeUser(meet, "a");
    auto second = makeUser(meet, "a");
    meet->AddUser(first);
    // Same id, so the entry is replaced: the count stays at 1 and the lookup finds the second
    // user.
    meet->AddUser(second);
    EXPECT_EQ(meet->OnlineUserCount.load(), 1);
    EXPECT_EQ(*meet->GetUser("a"), second);

    meet->RemoveUser("nobody");
    EXPECT_EQ(meet->OnlineUserCount.load(), 1);
    meet->RemoveUser("a");
    // The second removal finds nothing and must not take the count below zero.
    meet->RemoveUser("a");
    EXPECT_EQ(meet->OnlineUserCount.load(), 0);
    auto missing = meet->GetUser("a");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "notFound");
}

TEST_F(MeetingTest, RemoveUserIfKeepsANewerConnectionOfTheSameSeat) {
    auto older = makeUser(meet, "a");
    auto newer = makeUser(meet, "a");
    meet->AddUser(older);
    meet->AddUser(newer);
    // The seat now belongs to the newer connection, so a late clean-up for the older one must not
    // remove it.
    EXPECT_FALSE(meet->RemoveUserIf("a", older));
    EXPECT_EQ(*meet->GetUser("a"), newer);
    EXPECT_EQ(meet->OnlineUserCount.load(), 1);
    EXPECT_TRUE(meet->RemoveUserIf("a", newer));
    EXPECT_EQ(meet->OnlineUserCount.load(), 0);
}

TEST_F(MeetingTest, ConcurrentAddsAndRemovesOfTheSameIdsNeverCountTwice) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Only five ids for eight threads, so that adds and removals of the same id keep
                // colliding. The offset t makes the threads do different things in the same round:
                // at i = 0 thread 0 removes u0 while thread 1 adds it.
                const std::string id = "u" + std::to_string(i % 5);
                if ((i + t) % 3 == 0)
                    meet->RemoveUser(id);
                else
                    meet->AddUser(makeUser(meet, id));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Compared only after all threads have joined. An add counted twice or a removal missed would
    // leave the counter different from the size of the map.
    EXPECT_EQ(meet->OnlineUserCount.load(), static_cast<int32_t>(meet->Users.Size()));
    EXPECT_LE(meet->Users.Size(), 5u);
}

TEST_F(MeetingTest, EveryUserCountsTowardsTheLimitHiddenOnesToo) {
    logger::LogCapture log;
    meet->AddUser(makeUser(meet, "a"));
    meet->AddUser(makeUser(meet, "b"));
    EXPECT_TRUE(meet->AllowAddUser());
    // The third user reaches the limit of 3 although hidden, so a fourth is refused.
    meet->AddUser(makeUser(meet, "hidden", 0, true));
    EXPECT_FALSE(meet->AllowAddUser());
    EXPECT_TRUE(log.contains("user count in  Weekly  :  3"));
}

TEST_F(MeetingTest, UsersAsMapLeavesHiddenParticipantsOut) {
    meet->AddUser(makeUser(meet, "h1", 0, true));
    // The second hidden user has role 1, which shows that the role does not bring a hidden user
    // back into the map.
    meet->AddUser(makeUser(meet, "h2", 1, true));
    EXPECT_TRUE(meet->GetUsersAsMap().empty());
    meet->AddUser(makeUser(meet, "v"));
    auto map = meet->GetUsersAsMap();
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->first, "v");
}

TEST_F(MeetingTest, SnapshotIsStableWhileWritersCarryOn) {
    meet->AddUser(makeUser(meet, "a"));
    meet->AddUser(makeUser(meet, "b"));
    auto snapshot = meet->Users.Snapshot();
    meet->RemoveUser("a");
    meet->AddUser(makeUser(meet, "c"));
    // The live map also holds two users by now, b and c, so the size alone would not tell the two
    // apart; the checks for a and c do.
    EXPECT_EQ(snapshot->size(), 2u);
    EXPECT_TRUE(snapshot->contains("a"));
    EXPECT_FALSE(snapshot->contains("c"));
}

TEST(ChatMapsTest, PrivateMessagesAreFiledUnderAuthorAndRecipientAsOneRecord) {
    auto pub = std::make_shared<main::Chat>();
    pub->set_id("c1");
    pub->set_user_id("A");
    auto priv = std::make_shared<main::Chat>();
    priv->set_id("c2");
    priv->set_user_id("A");
    priv->set_to_user_id("B");
    priv->set_is_private(true);
    // A copy with the same id c1, so filing it must replace the first record instead of adding
    // another.
    auto replacement = std::make_shared<main::Chat>(*pub);
    replacement->set_text("newer");

    meeting::ChatMap publicList;
    meeting::PrivateChatMap privateLists;
    meeting::AddChatToMaps(publicList, privateLists, {pub, priv, replacement});

    ASSERT_EQ(publicList.size(), 1u);
    EXPECT_EQ(publicList.at("c1")->text(), "newer");
    // Checked before the lookups below, because operator[] would add an empty list for a missing
    // user.
    ASSERT_EQ(privateLists.size(), 2u);
    // Compares pointers: both lists share one record, so an edit made through one shows in the
    // other.
    EXPECT_EQ(privateLists["A"].at("c2"), priv);
    EXPECT_EQ(privateLists["B"].at("c2"), priv);
    EXPECT_FALSE(privateLists["A"].contains("c1"));
}

TEST_F(MeetingTest, AddChatUsesTheSameFiling) {
    auto priv = std::make_shared<main::Chat>();
    priv->set_id("x");
    priv->set_user_id("A");
    priv->set_to_user_id("B");
    priv->set_is_private(true);
    meet->AddChat(priv);
    // A private message must stay out of the public list.
    EXPECT_TRUE(meet->ChatList.empty());
    EXPECT_EQ(meet->PrivateChatList["B"].at("x"), priv);
}

TEST_F(MeetingTest, BroadcastPublishesOneEnvelopeOnTheMeetingChannel) {
    fakes::PublisherScope scope;
    main::MessageResponse response;
    response.mutable_raise_hand()->set_user_id("a");
    meet->BroadcastResponseWithLock(response);
    // Both variants must publish the same way, hence two publications for one response.
    meet->BroadcastResponseWithoutLock(response);
    auto published = scope.publisher->Published();
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].channel, "meet-7");
    EXPECT_EQ(published[0].response.raise_hand().user_id(), "a");

    logger::LogCapture log;
    // From here publishing fails; the broadcast has to log the error and return normally.
    scope.publisher->FailWith("broker down");
    meet->BroadcastResponseWithoutLock(response);
    EXPECT_TRUE(log.contains("error publishing to channel: broker down"));
}

TEST_F(MeetingTest, BroadcastBeforeTheNodeRunsIsLoggedAndHarmless) {
    // The test means something only if no publisher is lent, so one left over from another test
    // stops it here.
    ASSERT_EQ(meeting::NodeMaster(), nullptr);
    logger::LogCapture log;
    main::MessageResponse response;
    response.mutable_meet_control()->set_meet_control(main::End);
    meet->BroadcastResponseWithLock(response);
    EXPECT_TRUE(log.contains("nodeMaster not found"));
}

TEST_F(MeetingTest, ChangPanelSetsThePanelAndBroadcastsTheRecord) {
    fakes::PublisherScope scope;
    main::PanelController panel;
    panel.set_active_panel(main::Player);
    meet->ChangPanel(panel);
    EXPECT_EQ(meet->ActivePanel, main::Player);
    auto published = scope.publisher->Published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].response.panel_controller().active_panel(), main::Player);
}

TEST_F(MeetingTest, SendMessageGoesToThatConnectionOnlyAndIgnoresAClosedOne) {
    auto user = makeUser(meet, "a");
    main::MessageResponse response;
    response.mutable_meet_control()->set_meet_control(main::ExistUser);
    user->SendMessage(response);
    auto client = fakes::clientOf(user);
    // Stops the test if nothing arrived, since the next line reads the first element.
    ASSERT_EQ(client->Received().size(), 1u);
    EXPECT_EQ(client->Received()[0].meet_control().meet_control(), main::ExistUser);
    client->Close();
    user->SendMessage(response);  // no throw, nothing recorded
    EXPECT_EQ(client->Received().size(), 1u);
}

}  // namespace
