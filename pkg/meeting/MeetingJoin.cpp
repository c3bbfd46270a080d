// The join snapshot of a meeting.
#include <ctime>

#include "dto/RealtimeCodec.hpp"
#include "pkg/meeting/Meeting.hpp"
#include "pkg/meeting/User.hpp"
#include "pkg/utils/UniqueId.hpp"

namespace meeting {

namespace {

void copyPublicChats(const ChatMap& chats, main::MeetStatus& status) {
    auto& copies = *status.mutable_chat_list();
    for (const auto& [id, chat] : chats) copies[id] = *chat;
}

// The public chat list as the bytes of MeetStatus's chat_list entries,
// encoded once and kept by the list until it changes, so that a wave of joins
// does not copy the history once each. With the meeting's lock held.
std::shared_ptr<const std::string> publicChatsRendering(ChatMap& chats) {
    if (auto kept = chats.Rendering()) return kept;
    main::MeetStatus chatsOnly;
    copyPublicChats(chats, chatsOnly);
    auto rendering = std::make_shared<const std::string>(chatsOnly.SerializeAsString());
    chats.KeepRendering(rendering);
    return rendering;
}

}  // namespace

JoinSnapshot Meeting::JoinSnapshotFor(const User& user, const JoinSnapshotRequest& request) {
    JoinSnapshot snapshot;
    std::lock_guard lock(Mu);
    auto* status = snapshot.response.mutable_meet_status();
    *status->mutable_participant() = *user.Participant;
    snapshot.joined = *user.Participant;
    status->set_token(request.token);
    const auto info = Info.load();
    if (info) status->set_meet_title(info->title());
    auto& users = *status->mutable_user_list();
    for (const auto& [id, participant] : GetUsersAsMap()) users[id] = *participant;
    if (request.binary)
        snapshot.publicChats = publicChatsRendering(ChatList);
    else
        copyPublicChats(ChatList, *status);
    if (const auto own = PrivateChatList.find(user.UserRoom->id()); own != PrivateChatList.end()) {
        auto& privateChats = *status->mutable_private_chat_list();
        for (const auto& [id, chat] : own->second) privateChats[id] = *chat;
    }
    status->set_active_panel(ActivePanel);
    status->set_media_server(request.mediaServer);
    if (Files) {
        auto& files = *status->mutable_file_list();
        for (const auto& [id, file] : Files->Files) files[id] = *file;
    }
    status->set_meet_id(ID);
    *status->mutable_quiz() = Quiz;
    if (Permission) *status->mutable_permission() = *Permission;
    if (OfficeFileDto) *status->mutable_officefiledto() = *OfficeFileDto;
    if (VideoPlayerDto) *status->mutable_videoplayerdto() = *VideoPlayerDto;
    if (DesktopStreamingDto) *status->mutable_desktopstreamingdto() = *DesktopStreamingDto;
    *status->mutable_clientconfig() = ClientConfig;
    *status->mutable_recorderstate() = RecorderState;

    if (!request.binary) snapshot.bytes = dto::Encode(snapshot.response);

    main::Connection connection;
    connection.set_id(utils::NewId());
    connection.set_meetinfoid(ID);
    connection.set_userroomid(user.UserRoom->id());
    connection.set_name(user.UserRoom->username());
    connection.set_joindate(static_cast<int64_t>(std::time(nullptr)));
    connection.set_status("join");
    connection.set_exitdate(0);
    if (info) connection.set_paneluserid(info->ownerid());
    *user.UserRoom->mutable_connection() = std::move(connection);
    return snapshot;
}

}  // namespace meeting
