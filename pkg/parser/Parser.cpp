#include "pkg/parser/Parser.hpp"

#include <chrono>
#include <climits>
#include <ctime>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include "dto/RealtimeCodec.hpp"
#include "pkg/Config/Config.hpp"
#include "pkg/chat/Chat.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/meeting/Background.hpp"
#include "pkg/meeting/Extensions.hpp"
#include "pkg/meeting/Meeting.hpp"
#include "pkg/meeting/Storage.hpp"
#include "pkg/meeting/User.hpp"
#include "pkg/token/AccessToken.hpp"
#include "pkg/userService/UserService.hpp"
#include "pkg/utils/MaskedRecord.hpp"
#include "pkg/utils/UniqueId.hpp"
#include "pkg/videoPlayer/VideoPlayer.hpp"

namespace parser {

namespace {

// Hands the message to a feature package when it is built in; dropped otherwise.
void toExtension(const std::function<void(const meeting::ClientMessage&)>& handler,
                 const meeting::ClientMessage& message) {
    if (handler) handler(message);
}

void copyPublicChats(const meeting::Meeting& meet, main::MeetStatus& status) {
    auto& chats = *status.mutable_chat_list();
    for (const auto& [id, chat] : meet.ChatList) chats[id] = *chat;
}

// The public chat list of a join snapshot, as the bytes of MeetStatus's
// chat_list entries. Encoded once and shared by every join until the list
// changes, so that a wave of joins does not copy the history once each.
// Called with the meeting's lock held.
std::shared_ptr<const std::string> publicChatsRendering(meeting::Meeting& meet) {
    if (auto kept = meet.ChatList.Rendering()) return kept;
    main::MeetStatus chatsOnly;
    copyPublicChats(meet, chatsOnly);
    auto rendering = std::make_shared<const std::string>(chatsOnly.SerializeAsString());
    meet.ChatList.KeepRendering(rendering);
    return rendering;
}

// The binary envelope of `response` (a MeetStatus without its public chats)
// with the rendered chat_list entries appended to the MeetStatus. Protobuf
// reads the fields of a message in any order and merges repeated map entries,
// so the result decodes exactly as if the entries had been set in the record.
std::expected<std::string, dto::CodecError> withPublicChats(const main::MessageResponse& response,
                                                            const std::string& chatEntries) {
    const std::string status = response.meet_status().SerializeAsString();
    const size_t length = status.size() + chatEntries.size();
    if (length > static_cast<size_t>(INT32_MAX))
        return std::unexpected(dto::CodecError{"cannot encode main.MessageResponse (larger than 2 GiB)"});
    std::string out;
    out.reserve(length + 16);
    {
        google::protobuf::io::StringOutputStream stream(&out);
        google::protobuf::io::CodedOutputStream coded(&stream);
        coded.WriteTag(google::protobuf::internal::WireFormatLite::MakeTag(
            main::MessageResponse::kMeetStatusFieldNumber,
            google::protobuf::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
        coded.WriteVarint32(static_cast<uint32_t>(length));
    }
    out += status;
    out += chatEntries;
    return out;
}

}  // namespace

std::expected<void, std::string> GetMessage(std::string_view data, const meeting::UserPtr& user) {
    auto request = std::make_shared<main::MessageRequest>();
    if (auto decoded = dto::Decode(data, *request); !decoded) {
        LOG("error in getmessage");
        return std::unexpected(decoded.error().message);
    }
    if (!user) return {};
    auto meet = user->GetMeet();
    if (!meet) return {};
    meeting::ClientMessage message{user, meet, std::move(request)};
    if (meet->GetStatus() == "run")
        meet->AddMessageTo(std::move(message));
    else
        LOG("meet not uun");
    return {};
}

void Parse(const meeting::ClientMessage& message) {
    if (!message.Meet || !message.User || !message.Request) return;
    if (message.Meet->GetStatus() != "run") return;
    const auto& ext = meeting::GetExtensions();
    const auto& request = *message.Request;
    using Kind = main::MessageRequest::MessageCase;
    switch (request.message_case()) {
        case Kind::kPanelController: panelController(message); return;
        case Kind::kSetPermission: userService::ParsePermission(message); return;
        case Kind::kRaiseHand: userService::RaiseHand(message); return;
        case Kind::kBlockUser: userService::BlockUser(message); return;
        case Kind::kVideoPlayerStatus: videoPlayer::GetVideoPlayerStatus(message); return;
        case Kind::kVideoPlayerDto: videoPlayer::GetVideoPlayerDto(message); return;
        case Kind::kEndMeet:
            if (message.User->Participant && message.User->Participant->role() != 0) EndMeet(message.Meet);
            return;
        case Kind::kChatMessage: chat::Prse(message); return;
        case Kind::kQuizCreate:
            LOG("quiz create");
            chat::QuizCreate(message);
            return;
        case Kind::kQuizAnswer: chat::QuizAnswer(message); return;
        case Kind::kQuizShowResult:
            LOG("quiz show result");
            chat::ShowResultForAll(message);
            return;
        case Kind::kQuizUtils: chat::PrseQuizUtil(message); return;
        // The kinds of the feature packages: the one seam where they plug in.
        case Kind::kProfessionalWhiteboard: toExtension(ext.ParsePwb, message); return;
        case Kind::kOfficeFileSelect: toExtension(ext.SelectFile, message); return;
        case Kind::kRecorderRequest: toExtension(ext.RecorderParse, message); return;
        case Kind::kDesktopStreamMSG: toExtension(ext.DesktopStreamParse, message); return;
        case Kind::kRemoveUser:
        case Kind::MESSAGE_NOT_SET: break;
    }
    LOG("not found message :::::::::::::::: ", utils::MaskedRecord(request));
}

void panelController(const meeting::ClientMessage& message) {
    if (!message.Meet || !message.User || !message.User->Participant || !message.Request) return;
    if (message.User->Participant->role() == 0) return;
    if (const auto& changPanel = meeting::GetExtensions().DesktopChangPanel) changPanel(message);
    message.Meet->ChangPanel(message.Request->panel_controller());
}

std::expected<void, std::string> Join(const meeting::UserPtr& user, meeting::ClientHandle& client) {
    if (!user || !user->Participant || !user->UserRoom) return std::unexpected(std::string("no user"));
    auto meet = user->GetMeet();
    if (!meet) return std::unexpected(std::string("no meeting"));

    // Identity and name never change after admission; read without the lock.
    auto token = token::GetJoinToken(meet->IDstr, user->Participant->id(), user->Participant->name());
    if (!token) {
        LOG("error in get tokenJwt");
        return std::unexpected(token.error());
    }

    main::MessageResponse response;
    main::Participant joined;
    std::expected<std::string, dto::CodecError> bytes;
    const bool binary = dto::ConfiguredEncoding() == dto::Encoding::Binary;
    std::shared_ptr<const std::string> publicChats;
    {
        std::lock_guard lock(meet->Mu);
        auto* status = response.mutable_meet_status();
        *status->mutable_participant() = *user->Participant;
        joined = *user->Participant;
        status->set_token(*token);
        const auto info = meet->Info.load();
        if (info) status->set_meet_title(info->title());
        auto& users = *status->mutable_user_list();
        for (const auto& [id, participant] : meet->GetUsersAsMap()) users[id] = *participant;
        if (binary)
            publicChats = publicChatsRendering(*meet);
        else
            copyPublicChats(*meet, *status);
        if (const auto own = meet->PrivateChatList.find(user->UserRoom->id()); own != meet->PrivateChatList.end()) {
            auto& privateChats = *status->mutable_private_chat_list();
            for (const auto& [id, chat] : own->second) privateChats[id] = *chat;
        }
        status->set_active_panel(meet->ActivePanel);
        status->set_media_server(Config::Get().SfuServer.Url);
        if (meet->Files) {
            auto& files = *status->mutable_file_list();
            for (const auto& [id, file] : meet->Files->Files) files[id] = *file;
        }
        status->set_meet_id(meet->ID);
        *status->mutable_quiz() = meet->Quiz;
        if (meet->Permission) *status->mutable_permission() = *meet->Permission;
        if (meet->OfficeFileDto) *status->mutable_officefiledto() = *meet->OfficeFileDto;
        if (meet->VideoPlayerDto) *status->mutable_videoplayerdto() = *meet->VideoPlayerDto;
        if (meet->DesktopStreamingDto) *status->mutable_desktopstreamingdto() = *meet->DesktopStreamingDto;
        *status->mutable_clientconfig() = meet->ClientConfig;
        *status->mutable_recorderstate() = meet->RecorderState;

        if (!binary) bytes = dto::Encode(response);

        main::Connection connection;
        connection.set_id(utils::NewId());
        connection.set_meetinfoid(meet->ID);
        connection.set_userroomid(user->UserRoom->id());
        connection.set_name(user->UserRoom->username());
        connection.set_joindate(static_cast<int64_t>(std::time(nullptr)));
        connection.set_status("join");
        connection.set_exitdate(0);
        if (info) connection.set_paneluserid(info->ownerid());
        *user->UserRoom->mutable_connection() = std::move(connection);
    }
    // Encoded outside the lock: the public chats are already encoded and shared.
    if (binary) bytes = withPublicChats(response, *publicChats);
    if (!bytes) return std::unexpected(bytes.error().message);

    if (auto sent = client.Send(std::move(*bytes)); !sent) {
        if (sent.error().closed) return std::unexpected(sent.error().message);
        LOGF("error sending message1: {}", sent.error().message);
    }

    if (!user->UserRoom->ishidden()) {
        main::MessageResponse announcement;
        *announcement.mutable_new_participant()->mutable_participant() = std::move(joined);
        meet->BroadcastResponseWithoutLock(announcement);
    }

    if (const auto& sendActiveDoc = meeting::GetExtensions().SendActiveDocToUser) sendActiveDoc(user);
    return {};
}

void EndMeet(const meeting::MeetingPtr& meet) {
    if (!meet) return;
    if (meet->ID == Config::Get().Demo_meet_id) return;
    main::MeetInfo stored;
    {
        std::lock_guard lock(meet->Mu);
        meet->Status = "stop";
        auto current = meet->Info.load();
        auto updated = current ? std::make_shared<main::MeetInfo>(*current) : std::make_shared<main::MeetInfo>();
        updated->set_isdelete(true);
        stored = *updated;
        meet->Info.store(std::move(updated));
    }

    main::MessageResponse end;
    end.mutable_meet_control()->set_meet_control(main::End);
    meet->BroadcastResponseWithoutLock(end);

    meeting::Go([stored]() mutable { (void)meeting::GetStorage().EditMeetInfo(std::move(stored)); });
    meet->OnlineUserCount.store(0);
    meeting::GoAfter(std::chrono::seconds(1), [meet] { meet->SetStatus("delete"); });
}

}  // namespace parser
