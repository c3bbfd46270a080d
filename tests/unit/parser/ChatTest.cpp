// Chat and quizzes, driven through the dispatcher.
#include "pkg/chat/TextLimit.hpp"
#include "pkg/logger/LogCapture.hpp"
#include "tests/unit/parser/Fixture.hpp"

namespace {

// Builds chat requests the way a browser would send them. Tests read the results from three
// places: what was published to everyone, what a single client received, and what the storage fake
// kept.
class ChatTest : public fixture::LiveMeeting {
  protected:
    main::MessageRequest chat(main::ChatMessageType type, const std::string& text,
                              const std::string& id = "", const std::string& to = "") {
        main::MessageRequest request;
        auto* message = request.mutable_chatmessage();
        message->set_type(type);
        message->mutable_chat()->set_text(text);
        message->mutable_chat()->set_id(id);
        // A recipient is what makes a message private; without one both fields stay unset and the
        // chat is public.
        if (!to.empty()) {
            message->mutable_chat()->set_is_private(true);
            message->mutable_chat()->set_to_user_id(to);
        }
        return request;
    }
    // Ids are made by the server, so a test learns them from the broadcast. The last published
    // message has to be a chat, and there must be at least one.
    std::string lastChatId() { return published().back().chatmessage().chat().id(); }
};

TEST(TextLimitTest, CutsOnCodePointsAndKeepsShortTextsByteForByte) {
    std::string letters;
    // Each letter is one code point in two bytes, so 401 of them take 802 bytes. A limit of 400
    // must give 800 bytes; counting bytes instead would keep only 200 letters.
    for (int i = 0; i < 401; ++i) letters += "\xC3\xA9";
    bool cut = false;
    auto limited = chat::LimitText(letters, 400, &cut);
    EXPECT_TRUE(cut);
    EXPECT_EQ(chat::CountCodePoints(*limited), 400u);
    EXPECT_EQ(limited->size(), 800u);

    // Dropping two bytes removes one whole letter and leaves exactly 400, which is still within
    // the limit. The flag was true from the call before, so this also shows that it is reset.
    const std::string exact = letters.substr(2);
    EXPECT_EQ(*chat::LimitText(exact, 400, &cut), exact);
    EXPECT_FALSE(cut);

    EXPECT_FALSE(chat::LimitText("").has_value());
    // Invalid bytes count as one code point each; kept as they are in a short text,
    // replaced by U+FFFD in a cut one.
    EXPECT_EQ(*chat::LimitText("\xFF"
                               "ab",
                               3),
              "\xFF"
              "ab");
    // Four code points against a limit of 2: the bad byte and the a are kept, and the bad byte
    // grows to the three bytes of U+FFFD.
    EXPECT_EQ(*chat::LimitText("\xFF"
                               "abc",
                               2),
              "\xEF\xBF\xBD"
              "a");
}

TEST_F(ChatTest, ANewPublicMessageIsRebuiltFiledBroadcastAndStored) {
    auto a = join("a");
    // The id and the name are set by the sender and must not survive: the server puts in its own
    // id and the name of the connected participant. Text and reply fields are taken over.
    main::MessageRequest request = chat(main::new_, "hello", "browser-id");
    request.mutable_chatmessage()->mutable_chat()->set_user_name("forged");
    request.mutable_chatmessage()->mutable_chat()->set_isreply(true);
    request.mutable_chatmessage()->mutable_chat()->set_replyid("r1");
    dispatch(a, request);
    // Storing runs in the background, so storage may be read only after this wait. The broadcast
    // and the meeting's list are already up to date when dispatch returns, as other tests here
    // rely on.
    meeting::WaitForBackground();

    ASSERT_EQ(published().size(), 1u);
    const auto sent = published()[0].chatmessage();
    EXPECT_EQ(sent.type(), main::new_);
    EXPECT_EQ(sent.chat().text(), "hello");
    EXPECT_EQ(sent.chat().user_name(), "name-a");
    EXPECT_EQ(sent.chat().user_id(), "a");
    EXPECT_EQ(sent.chat().meet_id(), 7);
    EXPECT_TRUE(sent.chat().isreply());
    EXPECT_EQ(sent.chat().replyid(), "r1");
    EXPECT_NE(sent.chat().id(), "browser-id");
    EXPECT_EQ(sent.chat().id().size(), 20u);
    EXPECT_TRUE(meet->ChatList.contains(sent.chat().id()));
    ASSERT_EQ(storage.chats.size(), 1u);
    EXPECT_EQ(storage.chats[0].id(), sent.chat().id());
}

TEST_F(ChatTest, TextLimitsAndTheChatFlag) {
    auto a = join("a");
    logger::LogCapture log;
    // An empty text is not an error for the sender; the message is just not published.
    dispatch(a, chat(main::new_, ""));
    EXPECT_TRUE(published().empty());

    std::string long_text;
    for (int i = 0; i < 401; ++i) long_text += "\xC3\xA9";
    // A text that is too long is shortened, logged and still sent, not refused.
    dispatch(a, chat(main::new_, long_text));
    ASSERT_EQ(published().size(), 1u);
    EXPECT_EQ(chat::CountCodePoints(published()[0].chatmessage().chat().text()), 400u);
    EXPECT_TRUE(log.contains("chat text size is big ................."));

    a->Participant->mutable_permission()->set_chat(false);
    dispatch(a, chat(main::new_, "muted"));
    EXPECT_EQ(published().size(), 1u);
    // Without the chat flag a participant can still delete its own message.
    dispatch(a, chat(main::delete_, "", lastChatId()));
    ASSERT_EQ(published().size(), 2u);
    EXPECT_EQ(published()[1].chatmessage().type(), main::delete_);
    EXPECT_TRUE(meet->ChatList.empty());

    // A reply is sent as a new message with its reply fields set, so this type has no handling of
    // its own and ends in the log.
    dispatch(a, chat(main::reply, "x"));
    EXPECT_TRUE(log.contains("chat type not fount"));
}

TEST_F(ChatTest, OnlyTheAuthorEditsAndOnlyRoleOneDeletesOthersMessages) {
    auto author = join("a");
    auto other = join("b");
    // The second argument is the role: 1 for the admin, 2 for the moderator, and 0 when it is left
    // out. Only role 1 may delete what others wrote; role 2 is refused below.
    auto admin = join("m1", 1);
    auto moderator = join("m2", 2);
    dispatch(author, chat(main::new_, "first"));
    const std::string id = lastChatId();

    dispatch(other, chat(main::edit, "hijack", id));
    EXPECT_EQ(meet->ChatList.at(id)->text(), "first");
    dispatch(author, chat(main::edit, "second", id));
    EXPECT_EQ(meet->ChatList.at(id)->text(), "second");
    EXPECT_EQ(published().back().chatmessage().type(), main::edit);
    meeting::WaitForBackground();
    EXPECT_EQ(storage.chats[0].text(), "second");

    // The refused delete has to leave no trace for the others either, so the number of published
    // messages is compared as well as the list.
    const size_t before = published().size();
    dispatch(moderator, chat(main::delete_, "", id));
    EXPECT_TRUE(meet->ChatList.contains(id));
    EXPECT_EQ(published().size(), before);
    dispatch(admin, chat(main::delete_, "", id));
    EXPECT_FALSE(meet->ChatList.contains(id));
    meeting::WaitForBackground();
    // Deleting takes the message out of the meeting's list, but the stored record stays and is
    // only marked as deleted.
    EXPECT_TRUE(storage.chats[0].isdelete());
}

TEST_F(ChatTest, PrivateMessagesReachOnlyAuthorAndRecipient) {
    auto a = join("a");
    auto b = join("b");
    auto c = join("c");
    dispatch(a, chat(main::new_, "psst", "", "b"));
    // A private message never goes through the meeting-wide broadcast; it is sent straight to the
    // two clients, the author's own included.
    EXPECT_TRUE(published().empty());
    ASSERT_EQ(fakes::clientOf(a)->Received().size(), 1u);
    ASSERT_EQ(fakes::clientOf(b)->Received().size(), 1u);
    EXPECT_TRUE(fakes::clientOf(c)->Received().empty());
    const std::string id = fakes::clientOf(a)->Received()[0].chatmessage().chat().id();
    // The message is filed under both people, so an edit or a delete has to show up in both lists.
    // The checks below therefore look at one side or the other in turn.
    EXPECT_TRUE(meet->PrivateChatList["a"].contains(id));
    EXPECT_TRUE(meet->PrivateChatList["b"].contains(id));

    // Somebody else cannot edit it, the author can.
    main::MessageRequest edit = chat(main::edit, "changed", id, "b");
    // The recipient holds a copy of the message but is not its author, so the edit is ignored.
    dispatch(b, edit);
    EXPECT_EQ(meet->PrivateChatList["a"].at(id)->text(), "psst");
    dispatch(a, edit);
    EXPECT_EQ(meet->PrivateChatList["b"].at(id)->text(), "changed");

    dispatch(a, chat(main::delete_, "", id, "b"));
    EXPECT_FALSE(meet->PrivateChatList["a"].contains(id));
    EXPECT_FALSE(meet->PrivateChatList["b"].contains(id));
    EXPECT_EQ(fakes::clientOf(b)->Received().back().chatmessage().type(), main::delete_);
    EXPECT_TRUE(fakes::clientOf(c)->Received().empty());
}

TEST_F(ChatTest, QuizIdsAnswersAndDeletion) {
    auto moderator = join("m", 1);
    auto a = join("a");
    main::MessageRequest create;
    create.mutable_quiz_create()->set_body("2+2?");
    dispatch(a, create);  // participants cannot create
    EXPECT_TRUE(published().empty());
    dispatch(moderator, create);
    ASSERT_EQ(published().size(), 1u);
    EXPECT_EQ(published()[0].quiz_create().qid(), 1);
    EXPECT_EQ(published()[0].quiz_create().ownerid(), "m");

    main::MessageRequest answer;
    answer.mutable_quiz_answer()->set_qid(1);
    // 0 and 5 are both refused, so the count stays at 1, the quiz itself. The answers 2 and 3 that
    // follow are accepted and bring it to 3.
    for (int value : {0, 5}) {
        answer.mutable_quiz_answer()->set_answer(value);
        dispatch(a, answer);
    }
    EXPECT_EQ(published().size(), 1u);
    answer.mutable_quiz_answer()->set_answer(2);
    dispatch(a, answer);
    answer.mutable_quiz_answer()->set_answer(3);
    dispatch(a, answer);
    ASSERT_EQ(published().size(), 3u);
    EXPECT_EQ(published()[2].quiz_answer().answer(), 3);
    EXPECT_EQ(published()[2].quiz_answer().user_name(), "name-a");
    // Answers are kept per user id. The second answer by the same participant replaces the first,
    // although both were broadcast.
    ASSERT_EQ(meet->Quiz.full_users_answer().at(1).answers().size(), 1u);
    EXPECT_EQ(meet->Quiz.full_users_answer().at(1).answers().at("a").answer(), 3);

    logger::LogCapture log;
    answer.mutable_quiz_answer()->set_qid(9);
    dispatch(a, answer);
    EXPECT_TRUE(log.contains("quiz not fount"));

    main::MessageRequest remove;
    remove.mutable_quizutils()->set_type("delete");
    // Deleting quiz 1 has to remove its answers along with the question. The next quiz gets id 1
    // again, so answers left behind would be counted for the wrong question.
    remove.mutable_quizutils()->set_qid(1);
    dispatch(moderator, remove);
    EXPECT_TRUE(meet->Quiz.questions().empty());
    EXPECT_TRUE(meet->Quiz.full_users_answer().empty());
    EXPECT_EQ(published().back().quizutils().qid(), 1);
    dispatch(moderator, create);
    EXPECT_EQ(published().back().quiz_create().qid(), 1);

    remove.mutable_quizutils()->set_type("archive");
    dispatch(moderator, remove);
    EXPECT_TRUE(log.contains("quiz utils type not fount"));

    main::MessageRequest show;
    // Touching the mutable field is enough to select this kind of request, even though none of its
    // members is set.
    show.mutable_quiz_show_result();
    dispatch(moderator, show);
    EXPECT_TRUE(published().back().has_quiz_show_result());
}

}  // namespace

namespace {

// A join's snapshot shows the public chat as it is at that moment, in either
// encoding: binary joins share one encoding of the list until it changes, so
// each change must reach the next snapshot.
TEST_F(ChatTest, JoinSnapshotsFollowEveryChangeOfThePublicChat) {
    for (const bool json : {true, false}) {
        SCOPED_TRACE(json ? "json" : "binary");
        Config::Settings().Use_json = json;
        // Each encoding starts from an empty list, so the sizes expected below hold in both
        // passes.
        meet->ChatList = meeting::ChatMap();
        auto author = join("a");
        int joins = 0;
        // Joins a new participant under a name not used before in this pass and returns the
        // snapshot it got. EXPECT does not end the lambda, so the empty case returns a blank
        // status instead of reading past the end.
        auto snapshot = [&] {
            auto user = fakes::makeUser(meet, "joiner" + std::to_string(++joins));
            auto client = fakes::clientOf(user);
            EXPECT_TRUE(parser::Join(user, *client).has_value());
            const auto received = client->Received();
            EXPECT_EQ(received.size(), 1u);
            return received.empty() ? main::MeetStatus() : received[0].meet_status();
        };

        dispatch(author, chat(main::new_, "one"));
        const std::string first = lastChatId();
        dispatch(author, chat(main::new_, "two"));
        const std::string second = lastChatId();
        auto status = snapshot();
        ASSERT_EQ(status.chat_list().size(), 2u);
        ASSERT_TRUE(status.chat_list().contains(first));
        EXPECT_EQ(status.chat_list().at(first).text(), "one");
        EXPECT_EQ(status.meet_id(), 7);  // the rest of the record is intact
        // The shared part is the chat list alone; the participant in the record must still be the
        // one who joined.
        EXPECT_EQ(status.participant().id(), "joiner1");
        EXPECT_EQ(snapshot().chat_list().size(), 2u);  // a second join, nothing changed

        dispatch(author, chat(main::edit, "one, edited", first));
        status = snapshot();
        ASSERT_TRUE(status.chat_list().contains(first));
        EXPECT_EQ(status.chat_list().at(first).text(), "one, edited");

        dispatch(author, chat(main::delete_, "", second));
        status = snapshot();
        EXPECT_FALSE(status.chat_list().contains(second));

        dispatch(author, chat(main::new_, "three"));
        const std::string third = lastChatId();
        status = snapshot();
        // Two remain: the edited first message and the third, since the second was deleted.
        EXPECT_EQ(status.chat_list().size(), 2u);
        ASSERT_TRUE(status.chat_list().contains(third));
        EXPECT_EQ(status.chat_list().at(third).text(), "three");
        // Five snapshots were taken, so joiner1 to joiner5 leave here. The counter restarts in the
        // second pass and uses the same names again.
        for (int i = 1; i <= joins; ++i) meet->RemoveUser("joiner" + std::to_string(i));
    }
}

TEST_F(ChatTest, ALiveMeetingKeepsItsNewest400PublicMessages) {
    auto author = join("a");
    std::vector<std::string> posted;
    for (int i = 0; i < 405; ++i) {
        dispatch(author, chat(main::new_, "message " + std::to_string(i)));
        posted.push_back(lastChatId());
    }
    EXPECT_EQ(meet->ChatList.size(), 400u);
    // 405 posts against a limit of 400 push out the five oldest, 0 to 4, which makes number 5 the
    // oldest one left.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(meet->ChatList.contains(posted[i]));
    EXPECT_TRUE(meet->ChatList.contains(posted[5]));
    EXPECT_TRUE(meet->ChatList.contains(posted.back()));
    meeting::WaitForBackground();
    EXPECT_EQ(storage.chats.size(), 405u);  // the database keeps every one
}

}  // namespace
