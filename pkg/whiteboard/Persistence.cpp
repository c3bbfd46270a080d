#include "pkg/whiteboard/Persistence.hpp"

#include "pkg/logger/Log.hpp"
#include "pkg/whiteboard/Services.hpp"

namespace whiteboard {

namespace {

// Writes the copy's row; false when the database refused it (it logs why).
bool store(ProfessionalWhiteboard& board, SaveCopy& copy) {
    const auto& addDoc = GetServices().AddDoc;
    if (!addDoc) return false;
    auto row = createProfessionalDocDb(copy.doc, board.MeetId);
    return addDoc(row).has_value();
}

}  // namespace

void SetSaveInterval(const WhiteboardPtr& board) {
    if (!board) return;
    std::weak_ptr<ProfessionalWhiteboard> weak = board;
    board->Saver->Start(GetServices().settings.OptimizedInterval, [weak] {
        if (auto live = weak.lock()) whiteboardSave(*live);
    });
}

void StopSave(const WhiteboardPtr& board) {
    if (!board) return;
    board->Saver->Stop();
    whiteboardSave(*board, false);
}

void whiteboardSave(ProfessionalWhiteboard& board, bool compact) {
    for (auto& copy : board.TakeChanged()) {
        // Once the save is being stopped (the meeting store waits for this
        // pass), the remaining pages are stored as they are.
        if (compact && !board.Saver->Stopping()) Optimized(board, copy);
        if (!store(board, copy)) board.MarkChanged({copy.doc.FileId, copy.doc.DocId});
    }
}

void createSnapshot(const WhiteboardPtr& board, const DocRef& previous) {
    const auto& settings = GetServices().settings;
    if (!board || !settings.Optimized || settings.OptimizedType != "node") return;
    auto copy = board->TakeCopy(previous, 1);
    if (!copy) return;
    // The dispatcher goes on with the meeting's messages meanwhile: a result
    // applies only to the updates it replaces.
    SaveTask::Post([board, copy = std::move(*copy)]() mutable {
        OptimizedNode(*board, copy, true);
        if (!store(*board, copy)) board->MarkChanged({copy.doc.FileId, copy.doc.DocId});
    });
}

std::optional<sqldb::ProfessionalDocDb> ReadStored(int32_t meetId, int64_t fileId,
                                                   const std::string& docId) {
    const auto& getDoc = GetServices().GetDoc;
    if (!getDoc) return std::nullopt;
    auto row = getDoc(meetId, fileId, docId);
    if (!row) return std::nullopt;
    return std::move(*row);
}

void LoadFromDb(int32_t meetId, ProfessionalWhiteboard& board, const DocRef& ref) {
    if (board.Lookup(ref.FileId, ref.DocId) != ProfessionalWhiteboard::Found::notLoaded) return;
    if (auto row = ReadStored(meetId, ref.FileId, ref.DocId)) board.ApplyStored(ref, *row);
}

}  // namespace whiteboard
