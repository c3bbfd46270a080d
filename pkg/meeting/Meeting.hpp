#pragma once
// A live meeting: who is connected, chat, files, permission sets, quiz, the
// main panel, the shared player, office, desktop-streaming and recording state
// and the whiteboard; its inbound queue; and the one place where envelopes are
// published to its channel.
//
// Locking: Mu guards Status, Info, the chat maps, the file map inside Files,
// the Permission reference and the permission inside each participant, Quiz,
// ActivePanel, the fields of the three Dto records, every seat's UserRoom
// (its Connection, Block and PermissionStr) and the whiteboard. It is released
// before any broadcast and is not re-entrant. Users is a concurrent map used
// without Mu; OnlineUserCount is atomic. Order: store lock, then Mu.
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "dto/messaging.pb.h"
#include "dto/model.pb.h"
#include "dto/quiz.pb.h"
#include "dto/recorder.pb.h"
#include "pkg/meeting/ClientMessage.hpp"
#include "pkg/meeting/Files.hpp"
#include "pkg/meeting/MessageQueue.hpp"
#include "pkg/meeting/Types.hpp"
#include "pkg/meeting/UsersMap.hpp"

namespace meeting {

using PermissionPtr = std::shared_ptr<const main::Permission>;
using MeetInfoPtr = std::shared_ptr<const main::MeetInfo>;

class Meeting : public std::enable_shared_from_this<Meeting> {
public:
    Meeting() = default;
    Meeting(const Meeting&) = delete;
    Meeting& operator=(const Meeting&) = delete;

    int32_t ID = 0;
    std::string IDstr;
    std::string Status;  // "run", then "stop", then "delete"
    // The definition; replaced whole (never changed in place) so that a copy
    // of the reference can be read without the lock.
    std::atomic<MeetInfoPtr> Info;
    UsersMap Users;
    ChatMap ChatList;
    PrivateChatMap PrivateChatList;
    std::shared_ptr<meeting::Files> Files;
    // Permission records are shared and never changed in place; a change
    // replaces the reference.
    PermissionPtr Permission;
    PermissionPtr AdminPermission;
    main::QuizModel Quiz;
    main::ActivePanelType ActivePanel = main::ProfessionalWhiteboard;
    mutable std::mutex Mu;
    MessageQueue BroadcastCH;  // also carries the dispatcher's stop signal (BroadcastStop)
    std::atomic<int32_t> OnlineUserCount{0};
    std::shared_ptr<main::OfficeFileDto> OfficeFileDto;
    std::shared_ptr<main::VideoPlayerDto> VideoPlayerDto;
    std::shared_ptr<main::DesktopStreamingDto> DesktopStreamingDto;
    std::shared_ptr<ProfessionalWhiteboard> Pwb;
    main::ClientConfig ClientConfig;
    main::RecorderState RecorderState;

    // --- operations -------------------------------------------------------------

    // Files one new message into ChatList or PrivateChatList (takes Mu).
    void AddChat(ChatPtr chat);
    // Replaces the definition (takes Mu).
    void SetInfo(MeetInfoPtr info);
    MeetInfoPtr GetInfo() const { return Info.load(); }

    // Whether one more connection fits: OnlineUserCount < Info.UserCount.
    // Every user counts, hidden and recorder seats too.
    bool AllowAddUser();
    // Stores the user under its participant id, replacing an entry of the
    // same id; the count grows exactly when there was none.
    void AddUser(const UserPtr& user);
    // Removes the entry of the id when present; the count shrinks exactly then.
    void RemoveUser(const std::string& participantId);
    // The same, only when `user` is the entry stored under the id (a newer
    // connection of the same seat stays). True when it was removed.
    bool RemoveUserIf(const std::string& participantId, const UserPtr& user);
    // The user of the participant id, or the error "notFound".
    std::expected<UserPtr, std::string> GetUser(const std::string& participantId) const;

    // Queues an inbound message without waiting; a full queue drops it.
    void AddMessageTo(ClientMessage message);

    // One publication on "meet-<ID>". WithLock holds Mu while encoding (for
    // envelopes that point into state guarded by Mu); neither may be called
    // with Mu held.
    void BroadcastResponseWithLock(const main::MessageResponse& response);
    void BroadcastResponseWithoutLock(const main::MessageResponse& response);

    // The participants of every user that is not hidden, by participant id.
    // Takes no lock: a caller that copies the records holds Mu.
    std::map<std::string, std::shared_ptr<main::Participant>> GetUsersAsMap() const;

    // Sets ActivePanel (under Mu) and broadcasts the record (without it).
    void ChangPanel(const main::PanelController& panel);

    // Status under Mu.
    std::string GetStatus() const;
    void SetStatus(std::string status);

    std::string Channel() const { return "meet-" + IDstr; }

private:
    void publish(std::string data);
};

}  // namespace meeting
