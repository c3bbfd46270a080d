#pragma once
// Showing a remote desktop in a meeting. A moderator picks one of the
// configured images; the service makes a room for the meeting running it, the
// meeting's main panel becomes the desktop panel and everybody is told. When
// the meeting leaves that panel, or stays empty, the room is deleted after a
// grace period (Timing.hpp); coming back to the panel within it keeps the
// room, and of several pending stops only the latest deletes.
//
// Parse and Start run on the meeting's dispatcher and hold it while the
// service is asked (its retries included); the other steps only start tasks.
#include <cstdint>
#include <expected>
#include <string>

#include "dto/model.pb.h"
#include "pkg/meeting/ClientMessage.hpp"
#include "pkg/meeting/Types.hpp"

namespace desktopStream {

// A DesktopStreamMSG of a moderator in a meeting with desktop streaming:
// "start" runs Start, any other action is logged and dropped. Messages of
// other participants vanish without a trace.
void Parse(const meeting::ClientMessage& message);

// Checks the image, has the room made, records it, switches the panel to the
// desktop (broadcast) and echoes the message to everybody. A refused image or
// a failed create changes nothing and tells nobody.
void Start(const meeting::ClientMessage& message, const main::DesktopStreamMSG& desktop);

// Asks the service for the meeting's room running the image. The error is
// empty when there is nothing more to say (not enabled, Status not "ok").
std::expected<void, std::string> CreateDesktopRoom(const meeting::ClientMessage& message,
                                                   const main::DesktopStreamMSG& desktop);

// A moderator's panel switch, before it happens: leaving the desktop panel
// starts a stop attempt.
void ChangPanel(const meeting::ClientMessage& message);

// A participant left: a meeting showing the desktop panel to nobody goes back
// to the conference panel after the empty-meeting delay (when still empty and
// still on the desktop panel), and its room gets a stop attempt.
void NoUserHandler(const meeting::MeetingPtr& meet);

// A stop attempt: after the room-stop delay the room is deleted, unless the
// meeting shows the desktop panel again or a later attempt took over.
void TryStopDesktopRoom(const meeting::MeetingPtr& meet);

// Records that the room is gone and sends the delete call in a task of its own.
void StopDesktopRoom(const meeting::MeetingPtr& meet);

// The delete call for the meeting's room; failures are only logged.
void SendStopRequest(int32_t meetId);

// The meeting leaves memory: an active room is deleted at once.
void OnDeleteMeet(const meeting::MeetingPtr& meet);

}  // namespace desktopStream
