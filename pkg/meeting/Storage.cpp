/*
 * Binds the runtime's persistence table to pkg/sqldb and holds the slot it is lent through.
 * DatabaseStorage fills each member with a lambda: queries and row updates return the database's
 * result with its error reduced to text, while chat writes go to the chat writer and connection
 * statuses to the participant repository. The table has to be lent before GetStorage is called.
 */
#include "pkg/meeting/Storage.hpp"

#include "pkg/meeting/ChatMaps.hpp"
#include "pkg/meeting/Files.hpp"
#include "pkg/sqldb/ChatWriter.hpp"
#include "pkg/sqldb/ParticipantRepository.hpp"
#include "pkg/sqldb/Queries.hpp"

namespace meeting {

namespace {

lifetime::Slot<Storage> lentStorage("meeting::GetStorage");

// Keeps a result's value but reduces its error to the message, so callers need no database types.
// The void case returns an empty success because there is no value to move.
template <typename T>
Stored<T> text(db::Result<T> result) {
    if (!result) return std::unexpected(result.error().message);
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

}  // namespace

Storage DatabaseStorage() {
    Storage s;
    s.GetMeetInfo = [](int32_t id) { return text(sqldb::GetMeetInfo(id)); };
    s.EditMeetInfo = [](main::MeetInfo meet) { return text(sqldb::EditMeetInfo(meet)); };
    s.GetParticipant = [](const std::string& pid) { return text(sqldb::GetParticipant(pid)); };
    s.UpdateParticipant = [](main::UserRoom seat) { return text(sqldb::UpdateParticipant(seat)); };
    s.SetParticipantsPermission = [](int32_t meetId, const std::string& permissionText) {
        sqldb::SetParticipantsPermission(meetId, permissionText);
    };
    s.GetChatList = [](int32_t meetId) -> Stored<ChatLists> {
        auto rows = sqldb::GetChatList(meetId);
        if (!rows) return std::unexpected(rows.error().message);
        // Read newest first, filed oldest first: the lists let their oldest go.
        std::vector<ChatPtr> chats;
        chats.reserve(rows->size());
        // Rows 3, 2, 1 become chats 1, 2, 3, so once the lists are full it is message 1 that goes
        // first.
        for (auto row = rows->rbegin(); row != rows->rend(); ++row)
            chats.push_back(std::make_shared<main::Chat>(std::move(*row)));
        ChatLists lists;
        AddChatToMaps(lists.ChatList, lists.PrivateChatList, chats);
        return lists;
    };
    s.AddChat = [](main::Chat chat) -> Stored<void> {
        // Success means only that the row was handed to the writer; a later failure to store it
        // does not reach this caller.
        sqldb::chatWriter().Add(std::move(chat));
        return {};
    };
    s.EditChat = [](main::Chat chat) -> Stored<void> {
        sqldb::chatWriter().Edit(std::move(chat));
        return {};
    };
    s.DeleteChat = [](const std::string& chatId) { sqldb::chatWriter().Delete(chatId); };
    s.GetFileList = [](int32_t meetId) -> Stored<std::shared_ptr<Files>> {
        auto list = sqldb::GetFileList(meetId);
        if (!list) return std::unexpected(list.error().message);
        auto files = std::make_shared<Files>();
        for (auto& [id, file] : list->Files) {
            files->Files[id] = std::make_shared<main::FileModel>(std::move(file));
            files->SetLastFileID(id);
        }
        return files;
    };
    s.AddConnection = [](main::Connection connection) {
        return text(sqldb::initParticipantRepository().AddConnection(std::move(connection)));
    };
    s.SetConnectionStatus = [](const std::string& connectionId, const std::string& status) {
        sqldb::initParticipantRepository().Set(connectionId, status);
    };
    return s;
}

lifetime::Lease LendStorage(Storage& storage) {
    return lentStorage.lend(storage);
}

const Storage& GetStorage() {
    return lentStorage.get();
}

}  // namespace meeting
