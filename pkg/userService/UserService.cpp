/*
 * Carries out what participants ask of a meeting and sends control notices to single connections.
 * Message and sender are checked first, and a request that fails is dropped silently. Permission
 * and block requests then change the live meeting and have the change stored, permissions through
 * a background task and a block before its handler goes on; a raised hand is only broadcast.
 */
#include "pkg/userService/UserService.hpp"

#include "dto/RealtimeCodec.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/meeting/Background.hpp"
#include "pkg/meeting/Meeting.hpp"
#include "pkg/meeting/Storage.hpp"
#include "pkg/meeting/User.hpp"

namespace userService {

namespace {

// Role 0 is the one role without moderator rights; any other value passes.
bool isModerator(const meeting::UserPtr& user) {
    return user && user->Participant && user->Participant->role() != 0;
}

bool usable(const meeting::ClientMessage& message) {
    return message.Meet && message.User && message.User->Participant && message.Request;
}

}  // namespace

void SendMeetControl(meeting::ClientHandle& client, main::MeetControlType type) {
    main::MessageResponse response;
    response.mutable_meet_control()->set_meet_control(type);
    auto bytes = dto::Encode(response);
    if (!bytes) return;
    (void)client.Send(std::move(*bytes));
}

void BlockUserMsg(meeting::ClientHandle& client) {
    // The main:: prefix is needed: inside this namespace a plain BlockUserMsg names the function,
    // not the control type. The same holds for the notices below.
    SendMeetControl(client, main::BlockUserMsg);
}
void UserNotFound(meeting::ClientHandle& client) {
    SendMeetControl(client, main::UserNotFound);
}
void UserCountLimitErr(meeting::ClientHandle& client) {
    SendMeetControl(client, main::UserCountLimitErr);
}

// Does the checks for both permission handlers: they use the meeting and the request without
// testing the sender or the pointers themselves, so call them only from behind these checks.
void ParsePermission(const meeting::ClientMessage& message) {
    if (!usable(message) || !isModerator(message.User) || !message.Request->has_set_permission())
        return;
    const auto& request = message.Request->set_permission();
    if (request.type() == "user")
        HandleUserPermission(message, request);
    else if (request.type() == "default")
        HandleDefaultPermission(message, request);
    else
        LOG("error in ParsePermissen");

    main::MessageResponse response;
    *response.mutable_set_permission() = request;
    message.Meet->BroadcastResponseWithLock(response);
}

void HandleUserPermission(const meeting::ClientMessage& message,
                          const main::SetPermission& request) {
    if (!request.has_permission()) return;
    auto target = message.Meet->GetUser(request.user_id());
    if (!target) return;
    // Converted before the seat is touched, so a set that cannot be written as JSON changes
    // nothing in the meeting.
    auto json = dto::ToRealtimeJson(request.permission());
    if (!json) {
        LOG("error in convert perm");
        return;
    }
    auto seat = message.Meet->SetUserPermission(**target, request.permission(), *json);
    if (!seat) return;
    meeting::Go([seat = std::move(*seat)]() mutable {
        (void)meeting::GetStorage().UpdateParticipant(std::move(seat));
    });
}

void HandleDefaultPermission(const meeting::ClientMessage& message,
                             const main::SetPermission& request) {
    if (!request.has_permission()) return;
    auto json = dto::ToRealtimeJson(request.permission());
    if (!json) {
        LOG("error in convert perm");
        return;
    }
    const auto& meet = message.Meet;
    main::MeetInfo info = meet->SetDefaultPermission(request.permission(), *json);
    // One task does both writes in order, the meeting's record first and then its participants,
    // and holds its own values, so it needs neither the message nor the meeting afterwards.
    meeting::Go([info = std::move(info), text = *json, meetId = meet->ID]() mutable {
        const auto& storage = meeting::GetStorage();
        (void)storage.EditMeetInfo(std::move(info));
        storage.SetParticipantsPermission(meetId, text);
    });
}

void RaiseHand(const meeting::ClientMessage& message) {
    if (!usable(message) || !message.Request->has_raise_hand()) return;
    const auto& request = message.Request->raise_hand();
    if (request.user_id() != message.User->Participant->id()) return;
    main::MessageResponse response;
    *response.mutable_raise_hand() = request;
    message.Meet->BroadcastResponseWithLock(response);
}

void BlockUser(const meeting::ClientMessage& message) {
    LOG("get blockUser req : ........................................");
    if (!usable(message) || !isModerator(message.User) || !message.Request->has_block_user())
        return;
    const std::string& targetId = message.Request->block_user().user_id();
    const auto& meet = message.Meet;

    main::MessageResponse removal;
    removal.mutable_remove_user()->set_id(targetId);
    // Sent before the target is looked up, so the announcement goes out even when no such user is
    // found.
    meet->BroadcastResponseWithoutLock(removal);

    auto target = meet->GetUser(targetId);
    if (!target) return;
    const auto& user = *target;
    auto seat = meet->BlockSeat(*user);
    if (!seat) return;
    // Stored before the connection closes, so that a reconnection is refused.
    (void)meeting::GetStorage().UpdateParticipant(std::move(*seat));
    // A user may have no client; then storing the block was the last step. The notice has to
    // precede Disconnect, which ends the connection that carries it.
    if (user->Client) {
        BlockUserMsg(*user->Client);
        user->Client->Disconnect();
    }
}

void ExistUser(const meeting::UserPtr& user) {
    if (!user || !user->Participant) return;
    // The newer connection shares this participant id, so the user pointer is passed as well to
    // tell the two apart. Without a meeting the notice below is still sent.
    if (auto meet = user->GetMeet()) meet->RemoveUserIf(user->Participant->id(), user);
    main::MessageResponse response;
    response.mutable_meet_control()->set_meet_control(main::ExistUser);
    user->SendMessage(response);
}

// Only announces: taking the user out of the meeting is not done here.
void RemoveUser(const meeting::UserPtr& user) {
    if (!user || !user->Participant) return;
    auto meet = user->GetMeet();
    if (!meet) return;
    main::MessageResponse response;
    response.mutable_remove_user()->set_id(user->Participant->id());
    meet->BroadcastResponseWithoutLock(response);
}

}  // namespace userService
