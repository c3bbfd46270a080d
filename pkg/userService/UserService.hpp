#pragma once
// Moderators steering participants. The request handlers run on the meeting's
// dispatcher thread, one message at a time; the notices, ExistUser and
// RemoveUser run on connection threads. A request from somebody who may not
// send it is ignored without reply.
#include "dto/messaging.pb.h"
#include "pkg/meeting/ClientHandle.hpp"
#include "pkg/meeting/ClientMessage.hpp"

namespace userService {

// set_permission from a moderator: one participant's set ("user") or the
// meeting's default set ("default"), then the request echoed to the meeting.
void ParsePermission(const meeting::ClientMessage& message);
void HandleUserPermission(const meeting::ClientMessage& message,
                          const main::SetPermission& request);
void HandleDefaultPermission(const meeting::ClientMessage& message,
                             const main::SetPermission& request);

// raise_hand: broadcast when the sender raises its own hand.
void RaiseHand(const meeting::ClientMessage& message);

// block_user from a moderator: announce the removal, mark and store the seat,
// tell the participant and close its connection.
void BlockUser(const meeting::ClientMessage& message);

// Notices to one connection; encoding and sending errors are ignored.
void BlockUserMsg(meeting::ClientHandle& client);
void UserNotFound(meeting::ClientHandle& client);
void UserCountLimitErr(meeting::ClientHandle& client);

// A newer connection of the same seat arrived: takes the older user out of the
// meeting and tells it ExistUser.
void ExistUser(const meeting::UserPtr& user);
// A participant's connection has gone: announces the departure.
void RemoveUser(const meeting::UserPtr& user);

// Sends a meet_control notice of the given type to one connection.
void SendMeetControl(meeting::ClientHandle& client, main::MeetControlType type);

}  // namespace userService
