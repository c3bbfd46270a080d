#include "pkg/whiteboard/Handlers.hpp"

#include <chrono>

#include "pkg/logger/Log.hpp"
#include "pkg/meeting/Background.hpp"
#include "pkg/meeting/Meeting.hpp"
#include "pkg/meeting/User.hpp"
#include "pkg/utils/MaskedRecord.hpp"
#include "pkg/whiteboard/Messages.hpp"
#include "pkg/whiteboard/Persistence.hpp"

namespace whiteboard {

namespace {

// How long the board refuses messages after a switch, so that edits meant
// for the page that was shown do not land on the new one.
constexpr std::chrono::seconds kSettle{2};

bool showsWhiteboard(const meeting::Meeting& meet) {
    return meet.GetActivePanel() == main::ProfessionalWhiteboard;
}

void sendToSender(const Incoming& in, main::ProfessionalWhiteboardMSG msg) {
    in.message.User->SendMessage(Response(std::move(msg)));
}

// docCallback and snapshotCallback: a page rebuilt by a participant replaces
// the first doc_count + 1 updates of the stored one.
void replaceHead(const Incoming& in, bool asSnapshot) {
    const auto& msg = in.msg;
    // A snapshot is only carried back to browsers; an update is stored in
    // the joined row and must be base64.
    if (!asSnapshot && !IsUpdateText(msg.update())) {
        LOG("invalid whiteboard update in callback :: fileId : ", msg.file_id(),
            " docId : ", msg.doc_id());
        return;
    }
    ProfessionalDoc page = FreshDoc(msg.file_id(), msg.doc_id());
    if (asSnapshot)
        page.Snapshot = msg.update();
    else
        page.Updates = {msg.update()};
    page.Loaded = true;
    page.IsChang = true;
    const int64_t replaced = std::max<int64_t>(int64_t{msg.doc_count()} + 1, 0);
    in.board.ReplaceHead(std::move(page), static_cast<size_t>(replaced));
}

}  // namespace

main::MessageResponse Response(main::ProfessionalWhiteboardMSG msg) {
    main::MessageResponse response;
    *response.mutable_professionalwhiteboard() = std::move(msg);
    return response;
}

void updatePwb(const Incoming& in) {
    const auto& msg = in.msg;
    LOG("get new update fileId : ", msg.file_id(), " docId :", msg.doc_id());
    if (!showsWhiteboard(*in.meet)) return;
    if (!IsUpdateText(msg.update())) {
        LOG("invalid whiteboard update :: fileId : ", msg.file_id(), " docId : ", msg.doc_id(),
            " size : ", msg.update().size());
        return;
    }
    const auto updateId = in.board.AppendToActive(msg.file_id(), msg.doc_id(), msg.update());
    if (!updateId) {
        LOG("doc not valid ", msg.doc_id());
        return;
    }
    auto relayed = msg;
    relayed.set_updateid(*updateId);
    in.meet->BroadcastResponseWithoutLock(Response(std::move(relayed)));
    LOG("use current doc :: fileId : ", msg.file_id(), " docId : ", msg.doc_id(),
        "updateId : ", *updateId);
}

void selectDocPwb(const Incoming& in) {
    const auto& msg = in.msg;
    LOG("get select doc message :: fileId : ", msg.file_id(), " docId", msg.doc_id());
    if (in.meet->ShowPanel(main::ProfessionalWhiteboard)) {
        LOG("select doc in other panel :: ", in.meet->ID);
        main::MessageResponse panel;
        panel.mutable_panel_controller()->set_active_panel(main::ProfessionalWhiteboard);
        in.meet->BroadcastResponseWithoutLock(panel);
    }
    const auto found = in.board.Lookup(msg.file_id(), msg.doc_id());
    if (found == ProfessionalWhiteboard::Found::no) {
        LOG("selectDoc not  found :: fileId", msg.file_id(), " docId", msg.doc_id());
        return;
    }
    // A page shown for the first time is read back from the database; the
    // read happens before the switch, outside the board's lock.
    std::optional<sqldb::ProfessionalDocDb> row;
    if (found == ProfessionalWhiteboard::Found::notLoaded)
        row = ReadStored(in.board.MeetId, msg.file_id(), msg.doc_id());
    const auto previous = in.board.SwitchTo(msg.file_id(), msg.doc_id(), row);
    if (!previous) return;
    PwbBroadcastActiveDoc(in.meet);
    createSnapshot(in.meet->Pwb, *previous);
    meeting::GoAfter(kSettle, [board = in.meet->Pwb] { board->SetAllowUpdate(true); });
}

void initPwb(const Incoming& in) {
    LOG(utils::MaskedRecord(in.msg));
    sendToSender(in, in.board.InitReply(in.msg.sender()));
}

void createDocPwb(const Incoming& in) {
    LOG("create new doc req ");
    if (!in.board.AddPageToActiveFile(kMaxPagesPerFile)) {
        LOG("create new doc refused: the file holds ", kMaxPagesPerFile, " pages");
        return;
    }
    PwbBroadcastActiveDoc(in.meet);
}

void editModePwb(const Incoming& in) {
    LOG(utils::MaskedRecord(in.msg));
    if (in.board.SetEditMode(in.msg.doc_id(), in.msg.edit_mode()))
        in.meet->BroadcastResponseWithoutLock(Response(in.msg));
}

void docCallback(const Incoming& in) {
    replaceHead(in, false);
}

void docCallbackSnapshot(const Incoming& in) {
    replaceHead(in, true);
}

void handleUpdateIdError(const Incoming& in) {
    LOG("get updateIdErroor -------------------------------");
    if (!showsWhiteboard(*in.meet)) return;
    LOG("get updateIdErroor 2 -------------------------------");
    sendToSender(in, in.board.ActiveDocMessage());
}

void firstLoadOptimizeError(const Incoming& in) {
    LOG("get firstLoadOptimizeError -------------------------------");
    auto copy = in.board.ActiveCopy();
    if (!copy) return;
    const auto start = std::chrono::steady_clock::now();
    OptimizedRust(in.board, *copy);
    const auto elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    LOG("Elapsed time:", std::to_string(elapsed.count()) + "ms");
}

void SendActiveDocToUser(const meeting::UserPtr& user) {
    if (!user) return;
    const auto board = BoardOf(user->GetMeet());
    if (!board) return;
    user->SendMessage(Response(board->ActiveDocMessage()));
}

void PwbBroadcastActiveDoc(const meeting::MeetingPtr& meet) {
    const auto board = BoardOf(meet);
    if (!board) return;
    meet->BroadcastResponseWithoutLock(Response(board->ActiveDocMessage()));
}

}  // namespace whiteboard
