// The quiz operations of a meeting.
#include <algorithm>

#include "pkg/meeting/Meeting.hpp"

namespace meeting {

int32_t Meeting::NextQuizId() const {
    std::lock_guard lock(Mu);
    int32_t largest = 0;
    for (const auto& [qid, question] : Quiz.questions()) largest = std::max(largest, qid);
    return largest + 1;
}

void Meeting::AddQuizQuestion(const main::QuizQuestionModel& question) {
    std::lock_guard lock(Mu);
    (*Quiz.mutable_questions())[question.qid()] = question;
    main::UsersAnswer answers;
    answers.set_qid(question.qid());
    (*Quiz.mutable_full_users_answer())[question.qid()] = std::move(answers);
}

std::optional<main::QuizUserAnswerResponse> Meeting::AnswerQuiz(int32_t qid, int32_t answer,
                                                                const main::Participant& by) {
    std::lock_guard lock(Mu);
    const auto answers = Quiz.mutable_full_users_answer()->find(qid);
    if (!Quiz.questions().contains(qid) || answers == Quiz.mutable_full_users_answer()->end())
        return std::nullopt;
    main::QuizUserAnswerResponse filed;
    filed.set_qid(qid);
    filed.set_answer(answer);
    filed.set_user_name(by.name());
    filed.set_user_id(by.id());
    (*answers->second.mutable_answers())[by.id()] = filed;
    return filed;
}

void Meeting::DeleteQuiz(int32_t qid) {
    std::lock_guard lock(Mu);
    auto* questions = Quiz.mutable_questions();
    if (const auto it = questions->find(qid); it != questions->end()) it->second.set_deleted(true);
    questions->erase(qid);
    Quiz.mutable_full_users_answer()->erase(qid);
}

}  // namespace meeting
