#pragma once
// Shared handles of the meeting runtime. Meetings, users and the records that
// several holders share are reference-counted: the store, connected users,
// queued messages and running tasks all hold them.
#include <map>
#include <memory>
#include <string>

#include "dto/model.pb.h"
#include "pkg/meeting/ChatHistory.hpp"

// The meeting's whiteboard; its package defines it.
namespace whiteboard {
class ProfessionalWhiteboard;
}

namespace meeting {

class Meeting;
class User;
struct Files;
struct ClientMessage;
using ProfessionalWhiteboard = whiteboard::ProfessionalWhiteboard;

using MeetingPtr = std::shared_ptr<Meeting>;
using UserPtr = std::shared_ptr<User>;
using ChatPtr = std::shared_ptr<main::Chat>;

// Public chat by chat ID, the newest 400 messages.
using ChatMap = ChatHistory;
// Private chat: participant id -> chat ID -> message. A message is filed under
// its author and its recipient as the same record.
using PrivateChatMap = std::map<std::string, ChatMap>;

}  // namespace meeting
