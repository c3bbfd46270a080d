#pragma once
// Chat and quizzes of a meeting. Every operation runs on the meeting's
// dispatcher thread; a request whose sender may not send it, or which lacks
// its record, is ignored without reply. Chat rows are queued on the
// storage's chat writer, which stores them in the background in order;
// quizzes live only in memory.
#include <cstdint>

#include "dto/model.pb.h"
#include "pkg/meeting/ClientMessage.hpp"
#include "pkg/meeting/Types.hpp"

namespace chat {

// chatMessage: new, delete or edit.
void Prse(const meeting::ClientMessage& message);
void NewChat(const meeting::ClientMessage& message);
void EditChat(const meeting::ClientMessage& message);
void Delete(const meeting::ClientMessage& message);
// A public message to the whole meeting; a private one to its author and its
// recipient only, when connected.
void BroadcastChat(const meeting::MeetingPtr& meet, const main::ChatMessage& chatMessage);

void QuizCreate(const meeting::ClientMessage& message);
void QuizAnswer(const meeting::ClientMessage& message);
void ShowResultForAll(const meeting::ClientMessage& message);
// QuizUtils: "delete" goes to QuizDelete.
void PrseQuizUtil(const meeting::ClientMessage& message);
void QuizDelete(const meeting::ClientMessage& message);
// The largest open question id plus one (1 for the first question).
int32_t getQuizId(const meeting::MeetingPtr& meet);

}  // namespace chat
