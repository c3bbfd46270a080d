// Participant control and the shared player, driven through the dispatcher.
#include "dto/RealtimeCodec.hpp"
#include "pkg/logger/LogCapture.hpp"
#include "pkg/userService/UserService.hpp"
#include "tests/unit/parser/Fixture.hpp"

namespace {

class ControlTest : public fixture::LiveMeeting {
  protected:
    // Chat is always on in the set and only video varies. Whatever else is missing from it reads
    // as off, which lets a test tell a replaced permission set from an untouched one.
    main::MessageRequest setPermission(const std::string& type, const std::string& userId,
                                       bool video) {
        main::MessageRequest request;
        auto* sp = request.mutable_set_permission();
        sp->set_type(type);
        sp->set_user_id(userId);
        sp->mutable_permission()->set_video(video);
        sp->mutable_permission()->set_chat(true);
        return request;
    }
};

TEST_F(ControlTest, ParticipantsCannotChangePermissions) {
    auto participant = join("p");
    dispatch(participant, setPermission("default", "", true));
    // Naming oneself does not help: a participant cannot change even its own permissions.
    dispatch(participant, setPermission("user", "p", true));
    EXPECT_TRUE(published().empty());
    EXPECT_FALSE(meet->Permission->video());
    EXPECT_FALSE(participant->Participant->permission().video());
}

TEST_F(ControlTest, OneParticipantsSetChangesInMemoryAndInItsSeatAndIsEchoed) {
    auto moderator = join("m", 1);
    auto target = join("p");
    dispatch(moderator, setPermission("user", "p", true));
    meeting::WaitForBackground();

    EXPECT_TRUE(target->Participant->permission().video());
    // The seat keeps its permissions as a JSON string, so it has to be decoded before a flag can
    // be checked. The stored text is written in the background, hence the wait above.
    main::Permission stored;
    ASSERT_TRUE(dto::FromRealtimeJson(storage.seat("p").permissionstr(), stored).has_value());
    EXPECT_TRUE(stored.video());
    ASSERT_EQ(published().size(), 1u);
    EXPECT_EQ(published()[0].set_permission().user_id(), "p");

    // A participant who is not connected: nothing changes, the echo still goes out.
    dispatch(moderator, setPermission("user", "absent", true));
    EXPECT_EQ(published().size(), 2u);
    // The fake returns a blank record for a seat it does not have, so an empty id means that none
    // was created for the absent user.
    EXPECT_TRUE(storage.seat("absent").id().empty());
}

TEST_F(ControlTest, TheDefaultSetOverwritesParticipantsButNotModerators) {
    auto moderator = join("m", 1);
    auto other = join("m2", 2);
    auto participant = join("p");
    *participant->Participant->mutable_permission() = main::Permission();  // an individual set
    // The default has to reach people who are not connected through their stored seats; otherwise
    // they would come back with the old permissions.
    storage.addSeat(7, "offline");  // a stored seat, not connected

    dispatch(moderator, setPermission("default", "", true));
    meeting::WaitForBackground();

    EXPECT_TRUE(meet->Permission->video());
    EXPECT_TRUE(participant->Participant->permission().video());
    EXPECT_TRUE(participant->Participant->permission().chat());
    // The set that was sent has no office flag, so this would be false if the moderator had been
    // overwritten.
    EXPECT_TRUE(other->Participant->permission().office());  // moderators keep all eight
    main::Permission info;
    ASSERT_TRUE(dto::FromRealtimeJson(meet->GetInfo()->permissionstr(), info).has_value());
    EXPECT_TRUE(info.video());
    EXPECT_FALSE(storage.seat("offline").permissionstr().empty());
    EXPECT_FALSE(storage.seat("p").permissionstr().empty());
    // A moderator's seat is skipped in storage too, not only in memory.
    EXPECT_TRUE(storage.seat("m").permissionstr().empty());
    ASSERT_EQ(storage.editedMeets.size(), 1u);
    // The meeting's record is saved once, with the same permission text that the meeting holds in
    // memory.
    EXPECT_EQ(storage.editedMeets[0].permissionstr(), meet->GetInfo()->permissionstr());
}

TEST_F(ControlTest, AnUnknownPermissionTypeIsLoggedAndStillEchoed) {
    auto moderator = join("m", 1);
    logger::LogCapture log;
    // An unknown type changes nothing, but the request still goes out to everyone, as it does for
    // a user who is not connected.
    dispatch(moderator, setPermission("everyone", "", true));
    EXPECT_TRUE(log.contains("error in ParsePermissen"));
    EXPECT_EQ(published().size(), 1u);
    EXPECT_FALSE(meet->Permission->video());
}

TEST_F(ControlTest, AHandIsRaisedOnlyForOneself) {
    auto a = join("a");
    main::MessageRequest request;
    request.mutable_raise_hand()->set_user_id("b");
    dispatch(a, request);
    EXPECT_TRUE(published().empty());
    request.mutable_raise_hand()->set_user_id("a");
    dispatch(a, request);
    ASSERT_EQ(published().size(), 1u);
    EXPECT_EQ(published()[0].raise_hand().user_id(), "a");
}

TEST_F(ControlTest, BlockingAConnectedParticipantStoresTheBlockTellsItAndClosesIt) {
    auto moderator = join("m", 1);
    auto target = join("p");
    logger::LogCapture log;
    main::MessageRequest request;
    request.mutable_block_user()->set_user_id("p");
    // The target tries to block itself. The request is logged before the role is checked, so the
    // log line appears although nothing else happens.
    dispatch(target, request);  // not a moderator: logged, nothing else
    EXPECT_TRUE(log.contains("get blockUser req : ........................................"));
    EXPECT_TRUE(published().empty());

    dispatch(moderator, request);
    // There is no wait for background work before this check: the block must already be stored
    // when dispatch returns. If it were stored later, the participant could reconnect before it
    // took effect.
    EXPECT_TRUE(storage.seat("p").block());  // stored before the connection closes
    auto client = fakes::clientOf(target);
    auto received = client->Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].meet_control().meet_control(), main::BlockUserMsg);
    EXPECT_EQ(client->Disconnects(), 1u);
    ASSERT_EQ(published().size(), 1u);
    EXPECT_EQ(published()[0].remove_user().id(), "p");
}

TEST_F(ControlTest, BlockingSomebodyNotConnectedOnlyAnnouncesTheRemoval) {
    auto moderator = join("m", 1);
    storage.addSeat(7, "offline");
    main::MessageRequest request;
    request.mutable_block_user()->set_user_id("offline");
    dispatch(moderator, request);
    // The block is stored only for somebody who is connected. For others the seat stays as it was,
    // and only the removal is published.
    EXPECT_FALSE(storage.seat("offline").block());
    ASSERT_EQ(published().size(), 1u);
    EXPECT_EQ(published()[0].remove_user().id(), "offline");
}

TEST_F(ControlTest, ExistUserTakesTheOlderConnectionOutAndTellsIt) {
    auto older = join("p");
    // Works on the connection being replaced, not on the new one. It was the only one here, so the
    // online count falls from 1 to 0.
    userService::ExistUser(older);
    EXPECT_FALSE(meet->GetUser("p").has_value());
    EXPECT_EQ(meet->OnlineUserCount.load(), 0);
    auto received = fakes::clientOf(older)->Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].meet_control().meet_control(), main::ExistUser);
    EXPECT_TRUE(published().empty());  // no removal is announced for a replaced connection
}

TEST_F(ControlTest, ModeratorsSetThePlayerAndFlagHoldersMoveIt) {
    auto moderator = join("m", 1);
    auto viewer = join("v");
    main::MessageRequest set;
    set.mutable_videoplayerdto()->set_url("https://video.example/a.mp4");
    set.mutable_videoplayerdto()->set_status("play");
    dispatch(viewer, set);  // not a moderator
    EXPECT_TRUE(published().empty());
    dispatch(moderator, set);
    // Setting a player also switches everybody's panel to it.
    EXPECT_EQ(meet->ActivePanel, main::Player);
    EXPECT_EQ(meet->VideoPlayerDto->url(), "https://video.example/a.mp4");
    ASSERT_EQ(published().size(), 1u);

    main::MessageRequest move;
    move.mutable_videoplayerstatus()->set_time("42");
    move.mutable_videoplayerstatus()->set_mode("paused");
    move.mutable_videoplayerstatus()->set_action("seek");
    // The sender's claim about who moved the player is overwritten with its real id, v, before the
    // message goes out.
    move.mutable_videoplayerstatus()->set_adminid("forged");
    dispatch(viewer, move);  // no player flag
    EXPECT_EQ(published().size(), 1u);

    // The player flag lets somebody without a moderator role move the player, though not choose
    // what it plays.
    viewer->Participant->mutable_permission()->set_player(true);
    dispatch(viewer, move);
    ASSERT_EQ(published().size(), 2u);
    EXPECT_EQ(published()[1].videoplayerstatus().adminid(), "v");
    EXPECT_EQ(published()[1].videoplayerstatus().action(), "seek");
    EXPECT_EQ(meet->VideoPlayerDto->time(), "42");
    EXPECT_EQ(meet->VideoPlayerDto->mode(), "paused");
    // A move updates only the position and the mode of the stored player; the address set by the
    // moderator must stay.
    EXPECT_EQ(meet->VideoPlayerDto->url(), "https://video.example/a.mp4");
}

}  // namespace
