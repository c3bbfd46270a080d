#pragma once
// What a joining user is sent: the meeting as it is at the moment of joining
// (its MeetStatus), taken in one pass under the meeting's lock so that it is
// consistent, and handed out as copies so that it can be sent after the lock
// is released.
#include <expected>
#include <memory>
#include <string>

#include "dto/CodecError.hpp"
#include "dto/messaging.pb.h"
#include "dto/model.pb.h"

namespace meeting {

struct JoinSnapshotRequest {
    std::string token;        // the media token of the joining participant
    std::string mediaServer;  // where the browser reaches the media server
    // Binary framing: the public chats are not copied into the record but
    // handed over as their shared, already encoded entries (publicChats).
    bool binary = false;
};

struct JoinSnapshot {
    // A MessageResponse with meet_status; without the public chats when binary.
    main::MessageResponse response;
    // The joining participant as the others are told about it.
    main::Participant joined;
    // JSON only: the envelope, encoded under the lock.
    std::expected<std::string, dto::CodecError> bytes;
    // Binary only: the MeetStatus chat_list entries of the public chats,
    // encoded once and shared by every join until the list changes.
    std::shared_ptr<const std::string> publicChats;
};

}  // namespace meeting
