#pragma once
// The persistence calls the meeting runtime makes, as a table of functions:
// the services record lends the record queries of pkg/sqldb (DatabaseStorage)
// for its life; tests lend fakes. Lent before any meeting is loaded; read
// without locking afterwards.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "dto/model.pb.h"
#include "lib/lifetime/Slot.hpp"
#include "pkg/meeting/Types.hpp"

namespace meeting {

struct ChatLists {
    ChatMap ChatList;
    PrivateChatMap PrivateChatList;
};

template <typename T>
using Stored = std::expected<T, std::string>;  // the error is the database layer's text

struct Storage {
    std::function<Stored<main::MeetInfo>(int32_t id)> GetMeetInfo;
    std::function<Stored<void>(main::MeetInfo meet)> EditMeetInfo;
    // The seat of a join key, with its MeetInfo member; no seat for an empty key.
    std::function<Stored<main::UserRoom>(const std::string& pid)> GetParticipant;
    std::function<Stored<void>(main::UserRoom seat)> UpdateParticipant;
    std::function<void(int32_t meetId, const std::string& permissionText)>
        SetParticipantsPermission;
    // The newest 400 live messages of the meeting, filed into the two maps.
    std::function<Stored<ChatLists>(int32_t meetId)> GetChatList;
    // The three chat writes queue the row and return at once: the chat writer
    // stores it in the background, in the order of these calls. They may be
    // called on the dispatcher thread.
    std::function<Stored<void>(main::Chat chat)> AddChat;
    std::function<Stored<void>(main::Chat chat)> EditChat;
    std::function<void(const std::string& chatId)> DeleteChat;
    // The meeting's file set, the blank board entry under key 0 included.
    std::function<Stored<std::shared_ptr<Files>>(int32_t meetId)> GetFileList;
    std::function<Stored<void>(main::Connection connection)> AddConnection;
    // The connection-status writer: collected for a second, written in a batch.
    std::function<void(const std::string& connectionId, const std::string& status)>
        SetConnectionStatus;
};

[[nodiscard]] lifetime::Lease LendStorage(Storage& storage);
// The functions in use. Stops the process when none are lent.
const Storage& GetStorage();
// The functions over pkg/sqldb.
Storage DatabaseStorage();

}  // namespace meeting
