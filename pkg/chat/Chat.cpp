/*
 * Applies chat and quiz requests to a meeting and sends the outcome to its participants. Prse and
 * PrseQuizUtil route by the request's type; the handlers check the message and the sender again
 * themselves, so they can also be called directly. A change is first made through the meeting's
 * own methods, and what is sent out is the resulting record where there is one. Chat changes then
 * go to the storage as the last step, while quiz changes stop at the meeting. A refused request
 * ends before anything is sent.
 */
#include "pkg/chat/Chat.hpp"

#include <ctime>

#include "pkg/chat/TextLimit.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/meeting/Meeting.hpp"
#include "pkg/meeting/Storage.hpp"
#include "pkg/meeting/User.hpp"
#include "pkg/utils/MaskedRecord.hpp"
#include "pkg/utils/UniqueId.hpp"

namespace chat {

namespace {

// Has to come first in each handler: isModerator, mayChat and the handlers dereference these
// pointers without another check.
bool usable(const meeting::ClientMessage& message) {
    return message.Meet && message.User && message.User->Participant && message.Request;
}

// Takes any non-zero role, which is wider than the test in Delete: role 2 may create a quiz, but
// Delete passes false for it.
bool isModerator(const meeting::ClientMessage& message) {
    return message.User->Participant->role() != 0;
}

// The sender's chat flag (permissions change under the meeting's lock).
bool mayChat(const meeting::ClientMessage& message) {
    // A sender for whom the meeting holds no permission counts as not allowed to chat.
    const auto permission = message.Meet->PermissionOf(*message.User);
    return permission && permission->chat();
}

// The text limit with its log line; nothing for an empty text.
std::optional<std::string> limitedText(const std::string& text) {
    // A text of 401 code points comes back with 400 and is logged; one of exactly 400 passes
    // unchanged. The empty result for an empty text makes NewChat and EditChat stop before they
    // touch the meeting.
    bool cut = false;
    auto limited = LimitText(text, kMaxChatCodePoints, &cut);
    if (cut) LOG("chat text size is big .................");
    return limited;
}

// BroadcastChat of a response already wrapped.
void deliver(const meeting::MeetingPtr& meet, const main::MessageResponse& response) {
    // Privacy and both ids are read from the response itself, so callers must fill in the complete
    // chat record, not just its id and text.
    const auto& chat = response.chatmessage().chat();
    if (!chat.is_private()) {
        meet->BroadcastResponseWithoutLock(response);
        return;
    }
    // An id the meeting does not find is skipped, so a private message still reaches its author
    // when the recipient is away.
    for (const std::string* id : {&chat.user_id(), &chat.to_user_id()}) {
        if (auto user = meet->GetUser(*id)) (*user)->SendMessage(response);
    }
}

// The callback runs before this returns, so callers may capture their locals by reference.
void broadcast(const meeting::MeetingPtr& meet, auto fill) {
    main::MessageResponse response;
    fill(response);
    meet->BroadcastResponseWithoutLock(response);
}

}  // namespace

void Prse(const meeting::ClientMessage& message) {
    // The presence check matters because protobuf returns a default record for an unset field, and
    // its default type would then be dispatched.
    if (!usable(message) || !message.Request->has_chatmessage()) return;
    switch (message.Request->chatmessage().type()) {
        case main::new_:
            NewChat(message);
            return;
        case main::delete_:
            Delete(message);
            return;
        case main::edit:
            EditChat(message);
            return;
        default:
            LOG("chat type not fount");
            return;
    }
}

// Builds the record on the server's side: id, author, meeting and time are set here, and only the
// text, the reply fields and the private addressing come from the request. A client therefore
// cannot post under another participant's name.
void NewChat(const meeting::ClientMessage& message) {
    if (!usable(message) || !message.Request->has_chatmessage()) return;
    const auto& request = message.Request->chatmessage();
    if (!request.has_chat() || !mayChat(message)) return;
    const main::Chat& sent = request.chat();
    auto text = limitedText(sent.text());
    if (!text) return;

    const auto& participant = *message.User->Participant;
    auto chat = std::make_shared<main::Chat>();
    chat->set_id(utils::NewId());
    chat->set_text(std::move(*text));
    chat->set_user_name(participant.name());
    chat->set_user_id(participant.id());
    chat->set_isdelete(false);
    chat->set_meet_id(message.Meet->ID);
    // Whole seconds since the Unix epoch.
    chat->set_insert_time(static_cast<int64_t>(std::time(nullptr)));
    chat->set_isreply(sent.isreply());
    chat->set_replyid(sent.replyid());
    chat->set_replytext(sent.replytext());
    chat->set_is_private(sent.is_private());
    chat->set_to_user_id(sent.to_user_id());
    main::Chat row = *chat;  // taken before filing: once filed, an edit may change the record

    message.Meet->AddChat(chat);

    main::MessageResponse response;
    // The reply gets its own copy of the row, which leaves the row free to be moved into the
    // storage queue at the end.
    auto& reply = *response.mutable_chatmessage();
    reply.set_type(main::new_);
    *reply.mutable_chat() = row;
    LOG("new chat response : ", utils::MaskedRecord(reply));
    deliver(message.Meet, response);
    // Queued for the chat writer, which stores it in the background.
    (void)meeting::GetStorage().AddChat(std::move(row));
}

void EditChat(const meeting::ClientMessage& message) {
    if (!usable(message) || !message.Request->has_chatmessage()) return;
    const auto& request = message.Request->chatmessage();
    if (!request.has_chat() || !mayChat(message)) return;
    auto text = limitedText(request.chat().text());
    if (!text) return;

    // The meeting decides whether this participant may change the record, and gets the sender's id
    // from the connection, not from the request. An empty result means nothing was changed, so
    // nothing is sent or stored.
    auto edited =
        message.Meet->EditChat(request.chat(), message.User->Participant->id(), std::move(*text));
    if (!edited) return;

    // Built from the record the meeting returned, so its stored addressing, not the one in the
    // request, selects who hears of the edit. The copy is made before the record is moved to the
    // storage below.
    main::ChatMessage reply;
    reply.set_type(main::edit);
    *reply.mutable_chat() = *edited;
    LOG("edit chat response : ", utils::MaskedRecord(reply));
    BroadcastChat(message.Meet, reply);
    // Through the chat writer's queue, behind the row's own insert.
    (void)meeting::GetStorage().EditChat(std::move(*edited));
}

// Unlike a new message or an edit, this does not ask for the chat permission: a participant who
// may no longer chat still gets as far as the meeting's own decision.
void Delete(const meeting::ClientMessage& message) {
    if (!usable(message) || !message.Request->has_chatmessage()) return;
    const auto& request = message.Request->chatmessage();
    if (!request.has_chat()) return;
    const auto& participant = *message.User->Participant;
    // The last argument is true for role 1 alone; other senders are identified to the meeting by
    // their id.
    auto removed =
        message.Meet->DeleteChat(request.chat(), participant.id(), participant.role() == 1);
    if (!removed) return;

    main::ChatMessage reply;
    reply.set_type(main::delete_);
    *reply.mutable_chat() = *removed;
    LOG("new chat delete response : ", utils::MaskedRecord(reply));
    // Sends the removed record, so the deletion of a private message is announced to its two
    // parties and not to the whole meeting.
    BroadcastChat(message.Meet, reply);
    meeting::GetStorage().DeleteChat(removed->id());
}

void BroadcastChat(const meeting::MeetingPtr& meet, const main::ChatMessage& chatMessage) {
    main::MessageResponse response;
    *response.mutable_chatmessage() = chatMessage;
    deliver(meet, response);
}

int32_t getQuizId(const meeting::MeetingPtr& meet) {
    return meet->NextQuizId();
}

void QuizCreate(const meeting::ClientMessage& message) {
    if (!usable(message) || !isModerator(message) || !message.Request->has_quiz_create()) return;
    // Works on a copy because the id, the deleted mark and the owner are overwritten; the same
    // copy is filed and broadcast, so clients see the final id.
    main::QuizQuestionModel question = message.Request->quiz_create();
    // A qid of 0 or -1 is replaced by the meeting's next id, while a positive one such as 7 is
    // kept as sent.
    if (question.qid() <= 0) question.set_qid(getQuizId(message.Meet));
    question.set_deleted(false);
    question.set_ownerid(message.User->Participant->id());

    message.Meet->AddQuizQuestion(question);
    broadcast(message.Meet, [&](main::MessageResponse& r) { *r.mutable_quiz_create() = question; });
}

void QuizAnswer(const meeting::ClientMessage& message) {
    if (!usable(message)) return;
    if (!message.Request->has_quiz_answer()) return;
    const auto& request = message.Request->quiz_answer();
    LOG(utils::MaskedRecord(request));
    // Answers run from 1 to 4; 0 or 5 ends here without a reply, before the meeting is asked.
    if (request.answer() < 1 || request.answer() > 4) return;

    // The meeting records the answer under the participant and hands back the question to
    // broadcast; an empty result is only logged.
    auto copy =
        message.Meet->AnswerQuiz(request.qid(), request.answer(), *message.User->Participant);
    if (!copy) {
        LOG("quiz not fount");
        return;
    }
    broadcast(message.Meet, [&](main::MessageResponse& r) { *r.mutable_quiz_answer() = *copy; });
}

void ShowResultForAll(const meeting::ClientMessage& message) {
    if (!usable(message) || !isModerator(message)) return;
    main::MessageResponse response;
    // Calling the mutable accessor is enough to mark the field as present; the empty record is
    // itself the signal to show the results.
    response.mutable_quiz_show_result();
    message.Meet->BroadcastResponseWithLock(response);
}

void PrseQuizUtil(const meeting::ClientMessage& message) {
    if (!usable(message) || !message.Request->has_quizutils()) return;
    // The comparison is exact, so "Delete" would only be logged. The moderator check is left to
    // QuizDelete.
    if (message.Request->quizutils().type() == "delete")
        QuizDelete(message);
    else
        LOG("quiz utils type not fount");
}

void QuizDelete(const meeting::ClientMessage& message) {
    if (!usable(message) || !isModerator(message) || !message.Request->has_quizutils()) return;
    const auto& request = message.Request->quizutils();
    LOG("get quiz delete req :: ", request.qid());
    message.Meet->DeleteQuiz(request.qid());
    // Passes the moderator's request on unchanged, so clients learn the qid to remove from the
    // same record.
    broadcast(message.Meet, [&](main::MessageResponse& r) { *r.mutable_quizutils() = request; });
}

}  // namespace chat
