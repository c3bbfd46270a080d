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

bool usable(const meeting::ClientMessage& message) {
    return message.Meet && message.User && message.User->Participant && message.Request;
}

bool isModerator(const meeting::ClientMessage& message) { return message.User->Participant->role() != 0; }

// The sender's chat flag, read under the meeting lock that guards permissions.
bool mayChat(const meeting::ClientMessage& message) {
    std::lock_guard lock(message.Meet->Mu);
    return message.User->Participant->permission().chat();
}

// The text limit with its log line; nothing for an empty text.
std::optional<std::string> limitedText(const std::string& text) {
    bool cut = false;
    auto limited = LimitText(text, kMaxChatCodePoints, &cut);
    if (cut) LOG("chat text size is big .................");
    return limited;
}

// BroadcastChat of a response already wrapped.
void deliver(const meeting::MeetingPtr& meet, const main::MessageResponse& response) {
    const auto& chat = response.chatmessage().chat();
    if (!chat.is_private()) {
        meet->BroadcastResponseWithoutLock(response);
        return;
    }
    for (const std::string* id : {&chat.user_id(), &chat.to_user_id()}) {
        if (auto user = meet->GetUser(*id)) (*user)->SendMessage(response);
    }
}

void broadcast(const meeting::MeetingPtr& meet, auto fill) {
    main::MessageResponse response;
    fill(response);
    meet->BroadcastResponseWithoutLock(response);
}

}  // namespace

void Prse(const meeting::ClientMessage& message) {
    if (!usable(message) || !message.Request->has_chatmessage()) return;
    switch (message.Request->chatmessage().type()) {
        case main::new_: NewChat(message); return;
        case main::delete_: Delete(message); return;
        case main::edit: EditChat(message); return;
        default: LOG("chat type not fount"); return;
    }
}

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
    chat->set_insert_time(static_cast<int64_t>(std::time(nullptr)));
    chat->set_isreply(sent.isreply());
    chat->set_replyid(sent.replyid());
    chat->set_replytext(sent.replytext());
    chat->set_is_private(sent.is_private());
    chat->set_to_user_id(sent.to_user_id());
    main::Chat row = *chat;  // taken before filing: once filed, an edit may change the record

    message.Meet->AddChat(chat);

    main::MessageResponse response;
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

    const std::string& senderId = message.User->Participant->id();
    main::Chat edited;
    {
        std::lock_guard lock(message.Meet->Mu);
        auto& meet = *message.Meet;
        meeting::ChatMap* list = nullptr;
        if (request.chat().is_private()) {
            const auto own = meet.PrivateChatList.find(senderId);
            if (own != meet.PrivateChatList.end()) list = &own->second;
        } else {
            list = &meet.ChatList;
        }
        if (!list) return;
        const auto it = list->find(request.chat().id());
        if (it == list->end() || !it->second || it->second->user_id() != senderId) return;
        it->second->set_text(*text);
        edited = *it->second;
        // The record is shared by every list that holds it.
        if (edited.is_private()) {
            for (const std::string* id : {&edited.user_id(), &edited.to_user_id()})
                if (const auto holder = meet.PrivateChatList.find(*id); holder != meet.PrivateChatList.end())
                    holder->second.MarkChanged();
        } else {
            list->MarkChanged();
        }
    }

    main::ChatMessage reply;
    reply.set_type(main::edit);
    *reply.mutable_chat() = edited;
    LOG("edit chat response : ", utils::MaskedRecord(reply));
    BroadcastChat(message.Meet, reply);
    // Through the chat writer's queue, behind the row's own insert.
    (void)meeting::GetStorage().EditChat(std::move(edited));
}

void Delete(const meeting::ClientMessage& message) {
    if (!usable(message) || !message.Request->has_chatmessage()) return;
    const auto& request = message.Request->chatmessage();
    if (!request.has_chat()) return;
    const auto& participant = *message.User->Participant;
    const std::string& chatId = request.chat().id();
    const auto allowed = [&](const meeting::ChatPtr& chat) {
        return chat && (chat->user_id() == participant.id() || participant.role() == 1);
    };

    main::Chat removed;
    {
        auto& meet = *message.Meet;
        std::lock_guard lock(meet.Mu);
        if (!request.chat().is_private()) {
            const auto it = meet.ChatList.find(chatId);
            if (it == meet.ChatList.end() || !allowed(it->second)) return;
            removed = *it->second;
            meet.ChatList.erase(it);
        } else {
            const auto own = meet.PrivateChatList.find(participant.id());
            if (own == meet.PrivateChatList.end()) return;
            const auto it = own->second.find(chatId);
            if (it == own->second.end() || !allowed(it->second)) return;
            removed = *it->second;
            own->second.erase(it);
            const auto other = meet.PrivateChatList.find(request.chat().to_user_id());
            if (other != meet.PrivateChatList.end()) {
                const auto copy = other->second.find(chatId);
                if (copy != other->second.end() && allowed(copy->second)) other->second.erase(copy);
            }
        }
    }

    main::ChatMessage reply;
    reply.set_type(main::delete_);
    *reply.mutable_chat() = removed;
    LOG("new chat delete response : ", utils::MaskedRecord(reply));
    BroadcastChat(message.Meet, reply);
    meeting::GetStorage().DeleteChat(removed.id());
}

void BroadcastChat(const meeting::MeetingPtr& meet, const main::ChatMessage& chatMessage) {
    main::MessageResponse response;
    *response.mutable_chatmessage() = chatMessage;
    deliver(meet, response);
}

int32_t getQuizId(const meeting::MeetingPtr& meet) {
    std::lock_guard lock(meet->Mu);
    int32_t largest = 0;
    for (const auto& [qid, question] : meet->Quiz.questions()) largest = std::max(largest, qid);
    return largest + 1;
}

void QuizCreate(const meeting::ClientMessage& message) {
    if (!usable(message) || !isModerator(message) || !message.Request->has_quiz_create()) return;
    main::QuizQuestionModel question = message.Request->quiz_create();
    if (question.qid() <= 0) question.set_qid(getQuizId(message.Meet));
    question.set_deleted(false);
    question.set_ownerid(message.User->Participant->id());

    main::QuizQuestionModel copy;
    {
        std::lock_guard lock(message.Meet->Mu);
        auto& quiz = message.Meet->Quiz;
        (*quiz.mutable_questions())[question.qid()] = question;
        main::UsersAnswer answers;
        answers.set_qid(question.qid());
        (*quiz.mutable_full_users_answer())[question.qid()] = std::move(answers);
        copy = question;
    }
    broadcast(message.Meet, [&](main::MessageResponse& r) { *r.mutable_quiz_create() = copy; });
}

void QuizAnswer(const meeting::ClientMessage& message) {
    if (!usable(message)) return;
    if (!message.Request->has_quiz_answer()) return;
    const auto& request = message.Request->quiz_answer();
    LOG(utils::MaskedRecord(request));
    if (request.answer() < 1 || request.answer() > 4) return;

    const auto& participant = *message.User->Participant;
    main::QuizUserAnswerResponse copy;
    {
        std::lock_guard lock(message.Meet->Mu);
        auto& quiz = message.Meet->Quiz;
        const auto answers = quiz.mutable_full_users_answer()->find(request.qid());
        if (!quiz.questions().contains(request.qid()) || answers == quiz.mutable_full_users_answer()->end()) {
            LOG("quiz not fount");
            return;
        }
        main::QuizUserAnswerResponse answer;
        answer.set_qid(request.qid());
        answer.set_answer(request.answer());
        answer.set_user_name(participant.name());
        answer.set_user_id(participant.id());
        (*answers->second.mutable_answers())[participant.id()] = answer;
        copy = std::move(answer);
    }
    broadcast(message.Meet, [&](main::MessageResponse& r) { *r.mutable_quiz_answer() = copy; });
}

void ShowResultForAll(const meeting::ClientMessage& message) {
    if (!usable(message) || !isModerator(message)) return;
    main::MessageResponse response;
    response.mutable_quiz_show_result();
    message.Meet->BroadcastResponseWithLock(response);
}

void PrseQuizUtil(const meeting::ClientMessage& message) {
    if (!usable(message) || !message.Request->has_quizutils()) return;
    if (message.Request->quizutils().type() == "delete")
        QuizDelete(message);
    else
        LOG("quiz utils type not fount");
}

void QuizDelete(const meeting::ClientMessage& message) {
    if (!usable(message) || !isModerator(message) || !message.Request->has_quizutils()) return;
    const auto& request = message.Request->quizutils();
    LOG("get quiz delete req :: ", request.qid());
    {
        std::lock_guard lock(message.Meet->Mu);
        auto& quiz = message.Meet->Quiz;
        auto* questions = quiz.mutable_questions();
        if (const auto it = questions->find(request.qid()); it != questions->end()) it->second.set_deleted(true);
        questions->erase(request.qid());
        quiz.mutable_full_users_answer()->erase(request.qid());
    }
    broadcast(message.Meet, [&](main::MessageResponse& r) { *r.mutable_quizutils() = request; });
}

}  // namespace chat
