/*
 * Carries a real-time connection from its token to a live meeting user and out again. OnConnecting
 * turns the token into a seat and puts it in the connection's app state; OnConnect reads it there,
 * settles the permission, builds the User and attaches its handlers last. The user enters the
 * meeting later, once its subscription is accepted, and leaves it in the disconnect handler. The
 * handlers share that one User, which reaches the client through a RealtimeClientHandle. Writes to
 * storage go through meeting::Go, so the callbacks do not wait for them.
 */
#include "pkg/webserver/RealtimeConnection.hpp"

#include <any>
#include <chrono>

#include "dto/RealtimeCodec.hpp"
#include "lib/realtime/NodeLog.hpp"
#include "pkg/MeetService/MeetStore.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/meeting/Background.hpp"
#include "pkg/meeting/Extensions.hpp"
#include "pkg/meeting/Meeting.hpp"
#include "pkg/meeting/Storage.hpp"
#include "pkg/meeting/User.hpp"
#include "pkg/parser/Parser.hpp"
#include "pkg/userService/UserService.hpp"
#include "pkg/utils/MaskedRecord.hpp"
#include "pkg/utils/Secret.hpp"

namespace webserver {

namespace {

// A refresh keeps the connection for this long.
constexpr int64_t kRefreshSeconds = 6000;

int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The seat a connect token names, looked up once by the connecting handler
// and handed to the connect handler; never sent to anybody.
using SeatPtr = std::shared_ptr<main::UserRoom>;

// The per-client handlers of an admitted connection.
realtime::ClientHandlers handlersFor(const meeting::UserPtr& user, const std::string& userId,
                                     const std::string& ownChannel) {
    // The closures hold the user by shared pointer, so it lives as long as they do. The user's own
    // handle to the client is weak, which keeps client, handlers and user from owning one another
    // in a circle.
    realtime::ClientHandlers handlers;

    handlers.onSubscribe = [user, userId, ownChannel](const realtime::SubscribeEvent& event,
                                                      realtime::SubscribeCallback answer) {
        LOGF("[user {}] subscribes on {}", userId, event.channel);
        // A seat belongs to one meeting: its connection hears that meeting's
        // channel and no other.
        if (event.channel != ownChannel) {
            answer(std::unexpected(realtime::ErrorPermissionDenied()));
            return;
        }
        realtime::SubscribeOptions options;
        options.emitPresence = true;
        options.emitJoinLeave = true;
        options.pushJoinLeave = true;
        options.enableRecovery = true;
        options.data = R"({"msg": "welcome"})";
        // The grant goes out before the join runs, so a join that fails below can no longer refuse
        // the subscription and closes the connection instead.
        answer(std::move(options));

        if (auto joined = parser::Join(user, *user->Client); !joined) {
            LOG("error in send user join message");
            user->Client->Disconnect();
            return;
        }
        auto meet = user->GetMeet();
        if (!meet) return;
        // The user is added here and not in OnConnect: a connection that does not subscribe, or
        // whose join failed, does not reach this line.
        meet->AddUser(user);
        // A hidden seat is added to the meeting but gets no stored connection row.
        if (user->UserRoom->ishidden()) return;
        main::Connection connection = meet->ConnectionOf(*user);
        // The record is built before the task starts and moved into it, so the write does not read
        // the user again later.
        meeting::Go([connection = std::move(connection)]() mutable {
            (void)meeting::GetStorage().AddConnection(std::move(connection));
        });
    };

    handlers.onPublish = [user](const realtime::PublishEvent& event,
                                realtime::PublishCallback answer) {
        // A requested subscription is granted for the meeting's own channel alone, so this test
        // also keeps publications to that channel.
        if (!user->Client->IsSubscribed(event.channel)) {
            answer(std::unexpected(realtime::ErrorPermissionDenied()));
            return;
        }
        // Left unanswered on purpose: the node neither acknowledges the
        // publication nor forwards it; results reach browsers as broadcasts.
        (void)parser::GetMessage(event.data, user);
    };

    handlers.onUnsubscribe = [userId](const realtime::UnsubscribeEvent& event) {
        LOGF("[user {}] unsubscribed from {}: {}", userId, event.channel, event.reason);
    };

    handlers.onRefresh = [userId](const realtime::RefreshEvent&, realtime::RefreshCallback answer) {
        LOGF("[user {}] connection is going to expire, refreshing", userId);
        // The new expiry counts from now, not from the old expiry: a refresh at Unix time
        // 1700000000 answers 1700006000.
        answer(realtime::RefreshReply{false, unixNow() + kRefreshSeconds, {}});
    };

    handlers.onDisconnect = [user](const realtime::Disconnect&) {
        auto meet = user->GetMeet();
        // The rest of the handler dereferences all three, so a user without one of them has
        // nothing to clean up here.
        if (!user->UserRoom || !meet || !user->Participant) return;
        const std::string connectionId = meet->ConnectionOf(*user).id();
        // A connection that never joined has no stored row to mark.
        if (!connectionId.empty()) {
            meeting::Go([connectionId] {
                meeting::GetStorage().SetConnectionStatus(connectionId, "left");
            });
        }
        // This comes before the ExistUser test, so the extension also hears of a recorder whose
        // connection was replaced by a newer one.
        if (user->UserRoom->isrecorder()) {
            if (const auto& userDisconnect = meeting::GetExtensions().UserDisconnect)
                meeting::Go([user, userDisconnect] { userDisconnect(user); });
        }
        // OnConnect sets this flag when a newer connection takes over the seat. The old row has
        // been marked as left by now, but the removal from the meeting and its follow-up are
        // skipped.
        if (user->ExistUser.load()) {
            LOG("exist user disconnect : ", user->Participant->name());
            return;
        }
        // Only this connection's own entry: a newer connection of the seat stays.
        if (!meet->RemoveUserIf(user->Participant->id(), user)) return;
        // Called after a successful removal whether or not others remain; no test for an empty
        // meeting is made here.
        if (const auto& noUser = meeting::GetExtensions().NoUserHandler) noUser(meet);
        userService::RemoveUser(user);
    };

    return handlers;
}

}  // namespace

// The first field of SendError tells a closed client from other failures. It is true both when the
// weak pointer has expired and when the node itself reports the client as closed.
std::expected<void, meeting::SendError> RealtimeClientHandle::Send(std::string data) {
    auto client = client_.lock();
    if (!client)
        return std::unexpected(meeting::SendError{true, realtime::ErrorClientClosed().message});
    auto sent = client->Send(std::move(data));
    if (sent) return {};
    const bool closed = sent.error() == realtime::ErrorClientClosed();
    return std::unexpected(meeting::SendError{closed, sent.error().message});
}

void RealtimeClientHandle::Disconnect() {
    if (auto client = client_.lock()) client->Disconnect();
}

bool RealtimeClientHandle::IsSubscribed(std::string_view channel) const {
    auto client = client_.lock();
    // A client that has gone counts as not subscribed, so onPublish refuses its data.
    return client && client->IsSubscribed(channel);
}

std::string RealtimeClientHandle::UserID() const {
    auto client = client_.lock();
    return client ? client->UserID() : std::string();
}

std::expected<void, std::string> NodePublisher::Publish(const std::string& channel,
                                                        std::string data) {
    auto published = node_.Publish(channel, std::move(data));
    if (!published) return std::unexpected(published.error().message);
    return {};
}

std::expected<realtime::ConnectReply, realtime::Rejection> OnConnecting(
    const realtime::ConnectEvent& event) {
    realtime::ConnectReply reply;
    // The join key is a bearer credential: it only finds the seat. Other
    // clients see a connection's user id (presence, join and leave), so that
    // is the seat's id, which grants nothing. A key that finds no seat is
    // still accepted here, so that the connect handler can tell the client
    // before it closes the connection.
    if (auto stored = meeting::GetStorage().GetParticipant(event.token)) {
        auto seat = std::make_shared<main::UserRoom>(std::move(*stored));
        reply.credentials.userId = seat->id();
        // Stored as exactly SeatPtr, because the any_cast in OnConnect matches the type exactly
        // and would find nothing under another pointer type.
        reply.appState = SeatPtr(std::move(seat));
    }
    reply.credentials.expireAt = 0;
    reply.clientSideRefresh = true;
    return reply;
}

void OnConnect(const std::shared_ptr<realtime::Client>& client) {
    const std::string userId = client->UserID();
    LOGF("[user {}] connected via {} with protocol: {}", userId, client->TransportName(),
         client->ProtocolName());
    auto handle = std::make_shared<RealtimeClientHandle>(client);

    // The pointer form of any_cast gives null instead of throwing when OnConnecting found no seat
    // and left the state empty.
    const auto* found = std::any_cast<SeatPtr>(&client->AppState());
    if (!found || !*found) {
        // The message goes out before the disconnect, since a closed client could no longer
        // receive it. The full-meeting refusal below keeps the same order.
        userService::UserNotFound(*handle);
        client->Disconnect();
        return;
    }
    const SeatPtr seat = *found;
    // Connection data read with the seat is dropped, so this connection starts with an empty
    // record.
    seat->mutable_connection()->Clear();
    LOG(utils::MaskedRecord(*seat));  // the join key and passwords masked

    if (seat->block()) {
        LOG("block user : ", seat->username());
        client->Disconnect();
        return;
    }

    auto live = MeetService::GetOrCreate(seat->meetinfoid());
    if (!live) {
        LOG("meet not exist : ", seat->meetinfoid());
        client->Disconnect();
        return;
    }
    const meeting::MeetingPtr meet = *live;

    // The permission has three sources. This starting value, chosen by whether the join role is
    // above 0, stays unless a live user of the same seat or the seat's own stored permission
    // replaces it.
    main::Permission permission = meet->StartingPermission(seat->joinrole() > 0);

    if (auto existing = meet->GetUser(seat->id())) {
        const meeting::UserPtr& older = *existing;
        LOG("user exist : ", seat->username());
        // A rejoining user keeps the permission held in the meeting now, so changes made during
        // the meeting survive a reconnect. The seat's stored permission is not consulted in that
        // case.
        if (auto kept = meet->PermissionOf(*older)) permission = std::move(*kept);
        userService::ExistUser(older);
        // The flag must be set before the disconnect: the older connection's disconnect handler
        // reads it, and would otherwise take the seat for abandoned and remove its user.
        older->ExistUser = true;
        if (older->Client) older->Client->Disconnect();
    } else if (!seat->permissionstr().empty()) {
        main::Permission own;
        // Parsed into a separate object, so text that cannot be read leaves the starting
        // permission untouched.
        if (dto::FromRealtimeJson(seat->permissionstr(), own)) permission = own;
    }

    if (!meet->AllowAddUser()) {
        userService::UserCountLimitErr(*handle);
        client->Disconnect();
        return;
    }

    auto participant = std::make_shared<main::Participant>();
    participant->set_id(seat->id());
    participant->set_name(seat->username());
    participant->set_role(seat->joinrole());
    *participant->mutable_permission() = permission;
    participant->set_ishidden(seat->ishidden());
    participant->set_isrecorder(seat->isrecorder());
    participant->set_recordtype(seat->recordtype());
    participant->set_raisehand(false);

    auto user = std::make_shared<meeting::User>();
    user->Participant = std::move(participant);
    user->Client = handle;
    user->UserRoom = seat;
    user->SetMeet(meet);
    // Attached last, when the user is complete. The refusals above return before this point, so a
    // refused client has no disconnect handler that would touch the meeting.
    client->SetHandlers(handlersFor(user, userId, meet->Channel()));
}

void SetupRealtimeNode(realtime::NodeOptions& options) {
    options.onConnecting = OnConnecting;
    options.onConnect = OnConnect;
    options.logLevel = realtime::LogLevel::info;
    options.logHandler = realtime::StandardLogHandler;
    options.historyMetaTtl = std::chrono::hours(24);
}

// The publisher keeps a plain reference to the node, so the node must outlive the returned handle.
lifetime::Lent<meeting::ChannelPublisher> UseRealtimeNode(realtime::Node& node) {
    return {std::make_unique<NodePublisher>(node), meeting::LendNodeMaster};
}

}  // namespace webserver
