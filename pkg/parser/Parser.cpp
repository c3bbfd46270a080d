/*
 * Carries requests from a connection to their handlers and drives a participant's arrival and a
 * meeting's end. GetMessage only decodes and queues; Parse later takes the queued message, checks
 * the meeting's status again and picks the handler by the kind of request. Messages hold shared
 * handles, so user and meeting outlive the wait in the queue. Join sends the snapshot before it
 * announces the newcomer, and EndMeet marks the meeting ended before it broadcasts, so both depend
 * on their order of steps.
 */
#include "pkg/parser/Parser.hpp"

#include <chrono>
#include <climits>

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
#include "pkg/videoPlayer/VideoPlayer.hpp"

namespace parser {

namespace {

// Hands the message to a feature package when it is built in; dropped otherwise.
void toExtension(const std::function<void(const meeting::ClientMessage&)>& handler,
                 const meeting::ClientMessage& message) {
    if (handler) handler(message);
}

// The binary envelope of `response` (a MeetStatus without its public chats)
// with the rendered chat_list entries appended to the MeetStatus. Protobuf
// reads the fields of a message in any order and merges repeated map entries,
// so the result decodes exactly as if the entries had been set in the record.
std::expected<std::string, dto::CodecError> withPublicChats(const main::MessageResponse& response,
                                                            const std::string& chatEntries) {
    // Serialised first because the length prefix must cover both parts: a status of 200 bytes and
    // entries of 1000 give a prefix of 1200, which the varint stores in two bytes.
    const std::string status = response.meet_status().SerializeAsString();
    const size_t length = status.size() + chatEntries.size();
    if (length > static_cast<size_t>(INT32_MAX))
        return std::unexpected(
            dto::CodecError{"cannot encode main.MessageResponse (larger than 2 GiB)"});
    std::string out;
    // The extra 16 bytes cover the tag and the length, each a varint of at most five bytes.
    out.reserve(length + 16);
    {
        // The inner scope matters: the streams may enlarge the string beyond what is written and
        // trim it when they are destroyed. Appending while they live could put the status after
        // unused bytes.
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
    // Only a decoding error is reported. A message without a user or meeting, or for a meeting
    // that is not running, is dropped and counts as success.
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
    // Asked again because the status may have changed while the message waited: what is still
    // queued behind an accepted EndMeet is dropped here.
    if (message.Meet->GetStatus() != "run") return;
    const auto& ext = meeting::GetExtensions();
    const auto& request = *message.Request;
    using Kind = main::MessageRequest::MessageCase;
    switch (request.message_case()) {
        case Kind::kPanelController:
            panelController(message);
            return;
        case Kind::kSetPermission:
            userService::ParsePermission(message);
            return;
        case Kind::kRaiseHand:
            userService::RaiseHand(message);
            return;
        case Kind::kBlockUser:
            userService::BlockUser(message);
            return;
        case Kind::kVideoPlayerStatus:
            videoPlayer::GetVideoPlayerStatus(message);
            return;
        case Kind::kVideoPlayerDto:
            videoPlayer::GetVideoPlayerDto(message);
            return;
        case Kind::kEndMeet:
            if (message.User->Participant && message.User->Participant->role() != 0)
                EndMeet(message.Meet);
            return;
        case Kind::kChatMessage:
            chat::Prse(message);
            return;
        case Kind::kQuizCreate:
            LOG("quiz create");
            chat::QuizCreate(message);
            return;
        case Kind::kQuizAnswer:
            chat::QuizAnswer(message);
            return;
        case Kind::kQuizShowResult:
            LOG("quiz show result");
            chat::ShowResultForAll(message);
            return;
        case Kind::kQuizUtils:
            chat::PrseQuizUtil(message);
            return;
        // The kinds of the feature packages: the one seam where they plug in.
        case Kind::kProfessionalWhiteboard:
            toExtension(ext.ParsePwb, message);
            return;
        case Kind::kOfficeFileSelect:
            toExtension(ext.SelectFile, message);
            return;
        case Kind::kRecorderRequest:
            toExtension(ext.RecorderParse, message);
            return;
        case Kind::kDesktopStreamMSG:
            toExtension(ext.DesktopStreamParse, message);
            return;
        case Kind::kRemoveUser:
        case Kind::MESSAGE_NOT_SET:
            break;
    }
    // Handled kinds have returned above, so RemoveUser and an envelope with no kind set end up
    // here.
    LOG("not found message :::::::::::::::: ", utils::MaskedRecord(request));
}

void panelController(const meeting::ClientMessage& message) {
    if (!message.Meet || !message.User || !message.User->Participant || !message.Request) return;
    if (message.User->Participant->role() == 0) return;
    // The hook, when present, is called before the meeting is told to switch its panel.
    if (const auto& changPanel = meeting::GetExtensions().DesktopChangPanel) changPanel(message);
    message.Meet->ChangPanel(message.Request->panel_controller());
}

std::expected<void, std::string> Join(const meeting::UserPtr& user, meeting::ClientHandle& client) {
    if (!user || !user->Participant || !user->UserRoom)
        return std::unexpected(std::string("no user"));
    auto meet = user->GetMeet();
    if (!meet) return std::unexpected(std::string("no meeting"));

    // Identity and name never change after admission; read without the lock.
    auto token =
        token::GetJoinToken(meet->IDstr, user->Participant->id(), user->Participant->name());
    if (!token) {
        LOG("error in get tokenJwt");
        return std::unexpected(token.error());
    }

    // In binary the public chats come as encoded entries beside the record, so publicChats must be
    // set whenever binary is asked for; otherwise the snapshot's own bytes are sent as they are.
    meeting::JoinSnapshotRequest request{*token, Config::Get().SfuServer.Url,
                                         dto::ConfiguredEncoding() == dto::Encoding::Binary};
    auto snapshot = meet->JoinSnapshotFor(*user, request);
    auto& bytes = snapshot.bytes;
    // Encoded outside the lock: the public chats are already encoded and shared.
    if (request.binary) bytes = withPublicChats(snapshot.response, *snapshot.publicChats);
    if (!bytes) return std::unexpected(bytes.error().message);

    if (auto sent = client.Send(std::move(*bytes)); !sent) {
        // Only a closed client ends the join; any other send error is logged and the participant
        // is still announced.
        if (sent.error().closed) return std::unexpected(sent.error().message);
        LOGF("error sending message1: {}", sent.error().message);
    }

    // Comes after the send, so a client found closed is not announced to the others.
    if (!user->UserRoom->ishidden()) {
        main::MessageResponse announcement;
        *announcement.mutable_new_participant()->mutable_participant() = std::move(snapshot.joined);
        meet->BroadcastResponseWithoutLock(announcement);
    }

    if (const auto& sendActiveDoc = meeting::GetExtensions().SendActiveDocToUser)
        sendActiveDoc(user);
    return {};
}

void EndMeet(const meeting::MeetingPtr& meet) {
    if (!meet) return;
    if (meet->ID == Config::Get().Demo_meet_id) return;
    // Comes before the broadcast, so requests that arrive meanwhile are already refused; the
    // returned definition is what gets stored below.
    main::MeetInfo stored = meet->MarkEnded();

    main::MessageResponse end;
    end.mutable_meet_control()->set_meet_control(main::End);
    meet->BroadcastResponseWithoutLock(end);

    // Stored in the background so that the dispatcher, which gets here through Parse, does not
    // wait for the database. A failed write is ignored.
    meeting::Go(
        [stored]() mutable { (void)meeting::GetStorage().EditMeetInfo(std::move(stored)); });
    meet->OnlineUserCount.store(0);
    // The task's copy of meet keeps the meeting alive until its status has been changed.
    meeting::GoAfter(std::chrono::seconds(1), [meet] { meet->SetStatus("delete"); });
}

}  // namespace parser
