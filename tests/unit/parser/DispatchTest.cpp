/*
 * Follows a client message from raw bytes to its effect, and a participant through joining.
 * GetMessage decodes the bytes by the configured encoding and queues the request on the meeting;
 * the dispatcher then picks a handler by the kind of request, with some kinds going to hooks that
 * other packages fill in. Join sends one snapshot of the whole state to the newcomer and tells the
 * others. The tests change the global settings and the fixture's hooks, both of which are read
 * while a message is being handled.
 */
#include <random>

#include <jwt.h>

#include "pkg/logger/LogCapture.hpp"
#include "tests/unit/parser/Fixture.hpp"

namespace {

using namespace std::chrono_literals;

class DispatchTest : public fixture::LiveMeeting {};

TEST_F(DispatchTest, GetMessageQueuesDecodedRequestsAndDropsTheRest) {
    auto user = join("a");
    logger::LogCapture log;

    // Both the JSON name and the field name are accepted.
    EXPECT_TRUE(parser::GetMessage(R"({"raiseHand":{"userId":"a"}})", user).has_value());
    EXPECT_TRUE(parser::GetMessage(R"({"raise_hand":{"user_id":"a"}})", user).has_value());
    EXPECT_EQ(meet->BroadcastCH.Size(), 2u);

    // An unknown member fails the whole message.
    EXPECT_FALSE(parser::GetMessage(R"({"raiseHand":{"userId":"a"},"extra":1})", user).has_value());
    EXPECT_FALSE(parser::GetMessage("not json", user).has_value());
    EXPECT_TRUE(log.contains("error in getmessage"));
    EXPECT_EQ(meet->BroadcastCH.Size(), 2u);

    // A stopped meeting is not an error for the caller: GetMessage still returns a value, but the
    // request is logged and not queued. Only a failed decode comes back empty.
    meet->SetStatus("stop");
    EXPECT_TRUE(parser::GetMessage(R"({"raiseHand":{"userId":"a"}})", user).has_value());
    EXPECT_TRUE(log.contains("meet not uun"));
    EXPECT_EQ(meet->BroadcastCH.Size(), 2u);
}

TEST_F(DispatchTest, BinaryEncodingSkipsUnknownFieldsAndRandomBytesNeverCrash) {
    Config::Settings().Use_json = false;
    auto user = join("a");
    main::MessageRequest request;
    request.mutable_raise_hand()->set_user_id("a");
    std::string bytes = request.SerializeAsString();
    // The tag is 127 * 8 + 0 = 1016, which as a varint is F8 07; the last byte is the value 1. The
    // length is given so that the string does not depend on a terminating zero.
    bytes += std::string("\xF8\x07\x01", 3);  // field 127, varint 1: unknown to the schema
    EXPECT_TRUE(parser::GetMessage(bytes, user).has_value());
    EXPECT_EQ(meet->BroadcastCH.Size(), 1u);

    // The fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937 random(12345);
    for (bool json : {false, true}) {
        Config::Settings().Use_json = json;
        for (int i = 0; i < 3000; ++i) {
            // Lengths run from 0 to 63, so empty input is covered too.
            std::string data(random() % 64, '\0');
            for (auto& c : data) c = static_cast<char>(random());
            // Pure noise seldom gets past the start of a JSON parser. Every second input is
            // therefore wrapped as a chat message, so that the random bytes reach the handling of
            // strings.
            if (json && i % 2 == 0)
                data = "{\"chatMessage\":{\"chat\":{\"text\":\"" + data + "\"}}}";
            (void)parser::GetMessage(data, user);
        }
    }
    // Whatever was accepted is handled without harm.
    while (meet->BroadcastCH.Size() > 0) parser::Parse(meet->BroadcastCH.Take().message);
}

TEST_F(DispatchTest, UnknownKindsAreLoggedAndFeatureKindsWaitForTheirPackage) {
    auto user = join("m", 1);
    logger::LogCapture log;
    dispatch(user, main::MessageRequest());
    main::MessageRequest remove;
    // A removal is something the server announces itself, for example after a block. Coming from a
    // client, even a moderator, it must not be passed on, which the check on published messages
    // below covers as well.
    remove.mutable_remove_user()->set_id("x");
    dispatch(user, remove);
    EXPECT_EQ(log.text().find("not found message :::::::::::::::: ") != std::string::npos, true);

    main::MessageRequest whiteboard;
    whiteboard.mutable_professionalwhiteboard()->set_doc_id("1");
    main::MessageRequest office;
    office.mutable_office_file_select()->set_id("o");
    main::MessageRequest recorder;
    recorder.mutable_recorderrequest()->set_action("start");
    main::MessageRequest desktop;
    desktop.mutable_desktopstreammsg()->set_action("start");
    for (const auto& request : {whiteboard, office, recorder, desktop})
        dispatch(user, request);  // dropped
    EXPECT_TRUE(published().empty());

    std::vector<std::string> routed;
    // The hooks are filled in only now, after the same four requests were dropped, so the
    // dispatcher has to look them up for each message.
    auto& ext = hooks;
    ext.ParsePwb = [&](const meeting::ClientMessage&) { routed.push_back("pwb"); };
    ext.SelectFile = [&](const meeting::ClientMessage&) { routed.push_back("office"); };
    ext.RecorderParse = [&](const meeting::ClientMessage&) { routed.push_back("recorder"); };
    ext.DesktopStreamParse = [&](const meeting::ClientMessage&) { routed.push_back("desktop"); };
    for (const auto& request : {whiteboard, office, recorder, desktop}) dispatch(user, request);
    EXPECT_EQ(routed, (std::vector<std::string>{"pwb", "office", "recorder", "desktop"}));

    // Nothing is dispatched once the meeting has stopped.
    meet->SetStatus("stop");
    dispatch(user, whiteboard);
    // Still the four from before: the whiteboard request was not routed although its hook is set.
    EXPECT_EQ(routed.size(), 4u);
}

TEST_F(DispatchTest, OnlyModeratorsSwitchThePanelAfterDesktopStreamingReacts) {
    auto participant = join("p");
    auto moderator = join("m", 2);
    std::vector<main::ActivePanelType> panelSeenByDesktop;
    // Records the panel that is active while the hook runs. It must still be the old one, because
    // desktop streaming needs to see what is being left.
    hooks.DesktopChangPanel = [&](const meeting::ClientMessage& m) {
        panelSeenByDesktop.push_back(m.Meet->ActivePanel);
    };
    main::MessageRequest request;
    request.mutable_panel_controller()->set_active_panel(main::Conference);
    dispatch(participant, request);
    EXPECT_EQ(meet->ActivePanel, main::ProfessionalWhiteboard);
    EXPECT_TRUE(published().empty());

    dispatch(moderator, request);
    EXPECT_EQ(meet->ActivePanel, main::Conference);
    // One call, not two: the participant's refused request did not reach the hook either.
    ASSERT_EQ(panelSeenByDesktop.size(), 1u);
    EXPECT_EQ(panelSeenByDesktop[0], main::ProfessionalWhiteboard);
    ASSERT_EQ(published().size(), 1u);
    EXPECT_EQ(published()[0].panel_controller().active_panel(), main::Conference);
}

TEST_F(DispatchTest, EndMeetStopsAtOnceAndDeletesOneSecondLater) {
    auto participant = join("p");
    auto moderator = join("m", 1);
    main::MessageRequest end;
    end.mutable_end_meet();

    dispatch(participant, end);  // role 0: ignored
    EXPECT_EQ(meet->GetStatus(), "run");

    // Everything visible to clients happens within this call: the status, the online count, the
    // deleted mark and the End message. Only the final step to "delete" and the storing are
    // checked after the wait.
    dispatch(moderator, end);
    EXPECT_EQ(meet->GetStatus(), "stop");
    EXPECT_EQ(meet->OnlineUserCount.load(), 0);
    EXPECT_TRUE(meet->GetInfo()->isdelete());
    ASSERT_EQ(published().size(), 1u);
    EXPECT_EQ(published()[0].meet_control().meet_control(), main::End);

    dispatch(moderator, end);  // a second end while stopping changes nothing
    EXPECT_EQ(published().size(), 1u);

    meeting::WaitForBackground();
    EXPECT_EQ(meet->GetStatus(), "delete");
    // Two ends were sent but the meeting is stored once, so the second did not start another
    // deletion.
    ASSERT_EQ(storage.editedMeets.size(), 1u);
    EXPECT_TRUE(storage.editedMeets[0].isdelete());
}

TEST_F(DispatchTest, TheDemonstrationMeetingCannotBeEnded) {
    // 7 is the id of the fixture's meeting, which makes it the protected one.
    Config::Settings().Demo_meet_id = 7;
    auto moderator = join("m", 1);
    main::MessageRequest end;
    end.mutable_end_meet();
    dispatch(moderator, end);
    // Waiting first gives a delayed deletion time to show itself; without it the checks could pass
    // too early.
    meeting::WaitForBackground();
    EXPECT_EQ(meet->GetStatus(), "run");
    EXPECT_TRUE(published().empty());
    EXPECT_TRUE(storage.editedMeets.empty());
}

class JoinTest : public fixture::LiveMeeting {};

TEST_F(JoinTest, TheJoiningParticipantGetsTheWholeStateAndOthersHearOfIt) {
    auto other = join("b");
    auto hidden = join("h", 0, true);
    auto chat = std::make_shared<main::Chat>();
    chat->set_id("pub");
    meet->AddChat(chat);
    // p1 goes from a to b and p2 from b to c. Only p1 involves a, so it is the only private
    // message the newcomer may see.
    for (const auto& [id, from, to] : {std::tuple{"p1", "a", "b"}, std::tuple{"p2", "b", "c"}}) {
        auto c = std::make_shared<main::Chat>();
        c->set_id(id);
        c->set_user_id(from);
        c->set_to_user_id(to);
        c->set_is_private(true);
        meet->AddChat(c);
    }
    meet->Files->Files[0] = std::make_shared<main::FileModel>();
    // Creates the participant without joining it, so that the call to Join below is the one being
    // tested.
    auto user = fakes::makeUser(meet, "a");
    auto own = std::make_shared<main::Permission>();
    own->set_video(true);
    *user->Participant->mutable_permission() = *own;
    bool activeDocSent = false;
    hooks.SendActiveDocToUser = [&](const meeting::UserPtr& u) { activeDocSent = u == user; };

    auto client = fakes::clientOf(user);
    ASSERT_TRUE(parser::Join(user, *client).has_value());

    const auto received = client->Received();
    ASSERT_EQ(received.size(), 1u);
    const auto& status = received[0].meet_status();
    EXPECT_EQ(status.participant().id(), "a");
    EXPECT_TRUE(status.participant().permission().video());
    EXPECT_FALSE(status.permission().video());  // the meeting default, not the participant's own
    EXPECT_TRUE(status.permission().chat());
    EXPECT_EQ(status.meet_title(), "Weekly");
    EXPECT_EQ(status.meet_id(), 7);
    EXPECT_EQ(status.media_server(), "wss://media.example/rtc");
    EXPECT_EQ(status.active_panel(), main::ProfessionalWhiteboard);
    // Only b is listed: h is hidden, and the newcomer is given apart from the list, as the
    // participant.
    EXPECT_EQ(status.user_list().size(), 1u);
    EXPECT_TRUE(status.user_list().contains("b"));
    EXPECT_TRUE(status.chat_list().contains("pub"));
    EXPECT_EQ(status.private_chat_list().size(), 1u);
    EXPECT_TRUE(status.private_chat_list().contains("p1"));
    EXPECT_TRUE(status.file_list().contains(0));
    EXPECT_FALSE(status.token().empty());
    jwt_t* decoded = nullptr;
    // Decoding also verifies the signature, so it succeeds only if the token was signed with this
    // key. The 6 is the key's length without the terminating zero.
    ASSERT_EQ(jwt_decode(&decoded, status.token().c_str(),
                         reinterpret_cast<const unsigned char*>("secret"), 6),
              0);
    EXPECT_STREQ(jwt_get_grant(decoded, "sub"), "a");
    // The decoded token belongs to the caller and has to be freed here.
    jwt_free(decoded);

    const auto& connection = user->UserRoom->connection();
    EXPECT_EQ(connection.id().size(), 20u);
    EXPECT_EQ(connection.status(), "join");
    EXPECT_EQ(connection.meetinfoid(), 7);
    EXPECT_EQ(connection.userroomid(), "a");
    EXPECT_GT(connection.joindate(), 0);

    ASSERT_EQ(published().size(), 1u);
    EXPECT_EQ(published()[0].new_participant().participant().id(), "a");
    EXPECT_TRUE(activeDocSent);
}

TEST_F(JoinTest, AHiddenParticipantIsNotAnnouncedAndAClosedClientFailsTheJoin) {
    auto hidden = fakes::makeUser(meet, "h", 0, true);
    ASSERT_TRUE(parser::Join(hidden, *fakes::clientOf(hidden)).has_value());
    // Being hidden affects only what others are told; the hidden participant still gets its own
    // snapshot.
    EXPECT_EQ(fakes::clientOf(hidden)->Received().size(), 1u);
    EXPECT_TRUE(published().empty());

    auto gone = fakes::makeUser(meet, "g");
    fakes::clientOf(gone)->Close();
    // The snapshot cannot be delivered, so the join fails, and it must do so before anybody hears
    // of the newcomer.
    EXPECT_FALSE(parser::Join(gone, *fakes::clientOf(gone)).has_value());
    EXPECT_TRUE(published().empty());
}

TEST_F(JoinTest, WithoutMediaKeyTheTokenIsEmptyAndTheJoinGoesOn) {
    // Without a key no token can be signed. The rest of the meeting works without media, so the
    // join must not fail for it.
    Config::Settings().SfuServer.Secret.clear();
    auto user = fakes::makeUser(meet, "a");
    ASSERT_TRUE(parser::Join(user, *fakes::clientOf(user)).has_value());
    EXPECT_TRUE(fakes::clientOf(user)->Received()[0].meet_status().token().empty());
}

}  // namespace
