/*
 * Carries out whiteboard messages after ParsePwb has checked them. Each handler gets an Incoming
 * with the message, the meeting and the board; the board decides whether a change is taken, and
 * what it accepts is then broadcast to the meeting. Replies meant for one participant, such as
 * whole pages and refusals, go to the sender alone. Page resends share one rate limit kept on the
 * board.
 */
#include "pkg/whiteboard/Handlers.hpp"

#include <chrono>

#include "pkg/logger/Log.hpp"
#include "pkg/meeting/Background.hpp"
#include "pkg/meeting/Meeting.hpp"
#include "pkg/meeting/User.hpp"
#include "pkg/utils/MaskedRecord.hpp"
#include "pkg/whiteboard/Messages.hpp"
#include "pkg/whiteboard/Persistence.hpp"
#include "pkg/whiteboard/Services.hpp"
#include "pkg/whiteboard/UpdateCheck.hpp"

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

void refuse(const Incoming& in, const std::string& word) {
    RefuseToSender(in.message, in.msg, word);
}

// Sends the whole page at most once per interval to a connection, which
// could otherwise ask for megabytes in a loop.
bool mayResend(const Incoming& in, const DocRef& page) {
    // The limit is kept per user and page, so a switch to another page can be followed by a
    // request at once. Both initPwb and handleUpdateIdError draw on it.
    if (in.board.Resends.allow(in.message.User, page.FileId, page.DocId,
                               GetServices().settings.PageResendInterval))
        return true;
    LOG("whiteboard page asked for again too soon :: fileId : ", page.FileId,
        " docId : ", page.DocId);
    refuse(in, "tooSoon");
    return false;
}

}  // namespace

// A refusal travels as an updateIdError message with the reason word in the update field. The page
// ids and the sender are copied back so that the client can tell what was refused.
void RefuseToSender(const meeting::ClientMessage& message,
                    const main::ProfessionalWhiteboardMSG& refused, const std::string& word) {
    main::ProfessionalWhiteboardMSG reply;
    reply.set_type(main::updateIdError);
    reply.set_doc_id(refused.doc_id());
    reply.set_file_id(refused.file_id());
    reply.set_sender(refused.sender());
    reply.set_update(word);
    if (message.User) message.User->SendMessage(Response(std::move(reply)));
}

main::MessageResponse Response(main::ProfessionalWhiteboardMSG msg) {
    main::MessageResponse response;
    *response.mutable_professionalwhiteboard() = std::move(msg);
    return response;
}

// Validates an edit, appends it to the active page and relays it under the id the board gave it.
// Nothing is broadcast unless the append succeeded, so participants do not see an edit the server
// does not hold.
void updatePwb(const Incoming& in) {
    const auto& msg = in.msg;
    LOG("get new update fileId : ", msg.file_id(), " docId :", msg.doc_id());
    if (!showsWhiteboard(*in.meet)) return;
    const auto& settings = GetServices().settings;
    // Checked before the append, because a stored update is sent again to others with the page.
    // The sender gets the short word; the detail stays in the log.
    if (auto checked = CheckUpdate(msg.update(), settings.MaxUpdateBytes); !checked) {
        LOG("whiteboard update refused :: fileId : ", msg.file_id(), " docId : ", msg.doc_id(),
            " : ", checked.error().word, " : ", checked.error().detail);
        refuse(in, checked.error().word);
        return;
    }
    const auto updateId =
        in.board.AppendToActive(msg.file_id(), msg.doc_id(), msg.update(), settings.MaxPageBytes);
    // A full page is reported to the sender, as its edit is lost. Other failed appends, such as an
    // edit for a page that is not valid, are only logged.
    if (!updateId && updateId.error() == ProfessionalWhiteboard::NotAppended::pageFull) {
        LOG("whiteboard update refused :: fileId : ", msg.file_id(), " docId : ", msg.doc_id(),
            " : the page holds max_page_bytes");
        refuse(in, "pageFull");
        return;
    }
    if (!updateId) {
        LOG("doc not valid ", msg.doc_id());
        return;
    }
    // The incoming message is const, so the id is set on a copy. Everybody, the sender included,
    // gets the same id for this update.
    auto relayed = msg;
    relayed.set_updateid(*updateId);
    in.meet->BroadcastResponseWithoutLock(Response(std::move(relayed)));
    LOG("use current doc :: fileId : ", msg.file_id(), " docId : ", msg.doc_id(),
        "updateId : ", *updateId);
}

void selectDocPwb(const Incoming& in) {
    const auto& msg = in.msg;
    LOG("get select doc message :: fileId : ", msg.file_id(), " docId", msg.doc_id());
    // Selecting a page also brings the whiteboard to the front. The panel message goes out only
    // when ShowPanel reports a change, and before the page itself.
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
    // For a page already in memory the row stays empty and the database is not asked.
    if (found == ProfessionalWhiteboard::Found::notLoaded)
        row = ReadStored(in.board.MeetId, msg.file_id(), msg.doc_id());
    const auto previous = in.board.SwitchTo(msg.file_id(), msg.doc_id(), row);
    // Without a switch there is nothing to announce, and no timer is started.
    if (!previous) return;
    PwbBroadcastActiveDoc(in.meet);
    // The snapshot is of the page just left, not of the one now shown.
    createSnapshot(in.meet->Pwb, *previous);
    // Reopens the gate that ParsePwb tests. The task holds the board by its own pointer, so it
    // does not depend on the meeting living through the wait.
    meeting::GoAfter(kSettle, [board = in.meet->Pwb] { board->SetAllowUpdate(true); });
}

void initPwb(const Incoming& in) {
    LOG(utils::MaskedRecord(in.msg));
    // The limit is checked before the reply is built, so a refused request does not cost a copy of
    // the page.
    if (!mayResend(in, in.board.ActiveRef())) return;
    sendToSender(in, in.board.InitReply(in.msg.sender()));
}

// Adds a page to the active file up to kMaxPagesPerFile. The sender is not told of a refusal; on
// success the active page is broadcast again.
void createDocPwb(const Incoming& in) {
    LOG("create new doc req ");
    if (!in.board.AddPageToActiveFile(kMaxPagesPerFile)) {
        LOG("create new doc refused: the file holds ", kMaxPagesPerFile, " pages");
        return;
    }
    PwbBroadcastActiveDoc(in.meet);
}

// The message is relayed unchanged, and only if the board accepted the mode for that page.
void editModePwb(const Incoming& in) {
    LOG(utils::MaskedRecord(in.msg));
    if (in.board.SetEditMode(in.msg.doc_id(), in.msg.edit_mode()))
        in.meet->BroadcastResponseWithoutLock(Response(in.msg));
}

// A compacted page replaces stored updates for everybody, so only the
// server's own compaction makes one: the optimizer's result is the reply to
// the server's call (OptimizedDoc). From a participant, who could replace the
// page with anything, the callbacks are refused.
void docCallback(const Incoming& in) {
    LOG("docCallback refused :: fileId : ", in.msg.file_id(), " docId : ", in.msg.doc_id());
    refuse(in, "notOptimizer");
}

void docCallbackSnapshot(const Incoming& in) {
    LOG("snapshotCallback refused :: fileId : ", in.msg.file_id(), " docId : ", in.msg.doc_id());
    refuse(in, "notOptimizer");
}

void handleUpdateIdError(const Incoming& in) {
    LOG("get updateIdErroor -------------------------------");
    if (!showsWhiteboard(*in.meet)) return;
    LOG("get updateIdErroor 2 -------------------------------");
    // The page is fetched first, so that the limit is counted against the very page that would be
    // sent.
    auto page = in.board.ActiveDocMessage();
    if (!mayResend(in, {page.file_id(), page.doc_id()})) return;
    sendToSender(in, std::move(page));
}

void firstLoadOptimizeError(const Incoming& in) {
    LOG("get firstLoadOptimizeError -------------------------------");
    // The optimizer works on a copy of the active page, so the board can go on taking edits
    // meanwhile. With no active page there is nothing to compact.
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

// Sends the board's current page to the whole meeting, so callers change the board first. A
// meeting without a board is passed over.
void PwbBroadcastActiveDoc(const meeting::MeetingPtr& meet) {
    const auto board = BoardOf(meet);
    if (!board) return;
    meet->BroadcastResponseWithoutLock(Response(board->ActiveDocMessage()));
}

}  // namespace whiteboard
