#pragma once
// The whiteboard's real-time messages: the dispatch of one inbound message
// and the active-document message sent on join and after a switch.
#include "pkg/meeting/ClientMessage.hpp"
#include "pkg/meeting/Types.hpp"

namespace whiteboard {

// Most pages a file may grow to through createDoc.
inline constexpr size_t kMaxPagesPerFile = 500;

// Handles one inbound whiteboard message, on the meeting's dispatcher.
// Awareness is relayed at once; everything else is dropped ("Pwb is lock")
// while the board settles after a switch, and update, SelectDoc, createDoc,
// editMode and firstLoadOptimizeError need the sender's board permission.
// docCallback and snapshotCallback are refused from every participant.
void ParsePwb(const meeting::ClientMessage& message);

// A refused message is answered to its sender alone with an updateIdError
// message naming the refused page (doc_id, file_id), the request's sender,
// and the reason word in `update`:
//   notYjsUpdate    the update is not a Yjs update yjs can read
//   updateTooLarge  an update (or awareness) above max_update_bytes
//   pageFull        the page would exceed max_page_bytes
//   notOptimizer    docCallback, snapshotCallback: compaction is the server's
//   tooSoon         the page was sent to this connection moments ago
// The sender's editor then holds an edit nobody else has; asking for the
// page again (updateIdError) brings it back to the stored state.
void RefuseToSender(const meeting::ClientMessage& message,
                    const main::ProfessionalWhiteboardMSG& refused, const std::string& word);

// The active-document message to one participant (a participant joined).
void SendActiveDocToUser(const meeting::UserPtr& user);
// The active-document message to the whole meeting.
void PwbBroadcastActiveDoc(const meeting::MeetingPtr& meet);

}  // namespace whiteboard
