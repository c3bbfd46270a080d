#pragma once
// One handler per whiteboard message type; ParsePwb picks them. Each runs on
// the meeting's dispatcher with the board of the sender's meeting.
#include "pkg/meeting/ClientMessage.hpp"
#include "pkg/whiteboard/ProfessionalWhiteboard.hpp"

namespace whiteboard {

struct Incoming {
    const meeting::ClientMessage& message;
    const meeting::MeetingPtr& meet;
    ProfessionalWhiteboard& board;
    const main::ProfessionalWhiteboardMSG& msg;
};

void updatePwb(const Incoming& in);
void selectDocPwb(const Incoming& in);
void initPwb(const Incoming& in);
void createDocPwb(const Incoming& in);
void editModePwb(const Incoming& in);
void docCallback(const Incoming& in);
void docCallbackSnapshot(const Incoming& in);
void handleUpdateIdError(const Incoming& in);
void firstLoadOptimizeError(const Incoming& in);

// A response carrying the whiteboard message.
main::MessageResponse Response(main::ProfessionalWhiteboardMSG msg);

}  // namespace whiteboard
