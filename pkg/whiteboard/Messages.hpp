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
// while the board settles after a switch, and update, SelectDoc, createDoc
// and editMode need the sender's board permission.
void ParsePwb(const meeting::ClientMessage& message);

// The active-document message to one participant (a participant joined).
void SendActiveDocToUser(const meeting::UserPtr& user);
// The active-document message to the whole meeting.
void PwbBroadcastActiveDoc(const meeting::MeetingPtr& meet);

}  // namespace whiteboard
