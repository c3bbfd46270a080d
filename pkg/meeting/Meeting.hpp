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
//
// Mu is private: every guarded read or change is a named operation below that
// takes the lock, does its work and returns copies of what the caller is to
// broadcast, send or store. Callers never hold the lock, so none of them can
// broadcast under it or take it twice. The operations are defined in one
// file per concern (MeetingChat.cpp, MeetingQuiz.cpp, ...).
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <optional>

#include "dto/messaging.pb.h"
#include "dto/model.pb.h"
#include "dto/quiz.pb.h"
#include "dto/recorder.pb.h"
#include "pkg/meeting/ClientMessage.hpp"
#include "pkg/meeting/Files.hpp"
#include "pkg/meeting/JoinSnapshot.hpp"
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
    // Takes no lock; the records are shared and their permissions change
    // under Mu, so copies of them are made under it (as JoinSnapshotFor does).
    std::map<std::string, std::shared_ptr<main::Participant>> GetUsersAsMap() const;

    // Sets ActivePanel (under Mu) and broadcasts the record (without it).
    void ChangPanel(const main::PanelController& panel);
    // Sets ActivePanel only.
    void SetActivePanel(main::ActivePanelType panel);
    // ActivePanel under Mu (MeetingPanel.cpp).
    main::ActivePanelType GetActivePanel() const;
    // Makes `panel` the main panel unless it already is; whether it changed.
    bool ShowPanel(main::ActivePanelType panel);
    // Makes `to` the main panel only while `from` is; whether it changed.
    bool SwitchPanelFrom(main::ActivePanelType from, main::ActivePanelType to);

    // Status under Mu.
    std::string GetStatus() const;
    void SetStatus(std::string status);
    // Ends the meeting: Status "stop" and the definition marked deleted.
    // Returns the new definition, to be stored.
    main::MeetInfo MarkEnded();

    // --- chat (MeetingChat.cpp) ---------------------------------------------------

    // Replaces the text of the sender's own message `which.id()` in the list
    // `which.is_private()` names. The edited message, or nothing when the
    // sender has no such message.
    std::optional<main::Chat> EditChat(const main::Chat& which, const std::string& senderId,
                                       std::string text);
    // Removes message `which.id()` when its author is `byId` or `mayDeleteAny`
    // holds: from the public list, or from the private lists of `byId` and of
    // `which.to_user_id()`. The removed message, or nothing.
    std::optional<main::Chat> DeleteChat(const main::Chat& which, const std::string& byId,
                                         bool mayDeleteAny);

    // --- quiz (MeetingQuiz.cpp) ---------------------------------------------------

    // The largest open question id plus one (1 for the first question).
    int32_t NextQuizId() const;
    // Opens the question (replacing one of the same qid) with an empty answer set.
    void AddQuizQuestion(const main::QuizQuestionModel& question);
    // Files the participant's answer to an open question; the filed answer,
    // or nothing when the question is not open.
    std::optional<main::QuizUserAnswerResponse> AnswerQuiz(int32_t qid, int32_t answer,
                                                           const main::Participant& by);
    // Closes the question and drops its answers.
    void DeleteQuiz(int32_t qid);

    // --- permissions and seats (MeetingPermissions.cpp, MeetingSeats.cpp) ---------

    // A copy of the user's effective permission; nothing without a participant.
    std::optional<main::Permission> PermissionOf(const User& user) const;
    // A copy of the set a new connection starts with: the moderator set when
    // `moderator`, the default set otherwise (empty when there is none).
    main::Permission StartingPermission(bool moderator) const;
    // Gives the user `permission` and records `permissionText` on its seat.
    // The seat to store, or nothing when the user has no seat.
    std::optional<main::UserRoom> SetUserPermission(const User& user,
                                                    const main::Permission& permission,
                                                    const std::string& permissionText);
    // Replaces the default set, records `permissionText` in the definition
    // and gives the set to every connected participant of role 0. Returns the
    // new definition, to be stored.
    main::MeetInfo SetDefaultPermission(const main::Permission& permission,
                                        const std::string& permissionText);
    // Marks the user's seat blocked; the seat to store, or nothing without one.
    std::optional<main::UserRoom> BlockSeat(const User& user);
    // A copy of the user's current connection record (empty before its join).
    main::Connection ConnectionOf(const User& user) const;

    // --- shared player (MeetingPlayer.cpp) ------------------------------------------

    // Replaces the player state and makes the player the main panel.
    void ShowVideo(const main::VideoPlayerDto& video);
    // Applies the time and mode of `status` when `by` may drive the player;
    // false (nothing changed) when it may not.
    bool UpdatePlayerStatus(const User& by, const main::VideoPlayerStatus& status);

    // --- office documents (MeetingOffice.cpp) ---------------------------------------

    // A copy of the office document record `id`, or nothing when the meeting
    // has no such document.
    std::optional<main::OfficeFile> OfficeFileOf(const std::string& id) const;
    // Puts the document on everyone's screen: the selection and the Office panel.
    void SelectOfficeFile(const std::string& id, const std::string& name, const std::string& path);

    // --- desktop streaming (MeetingDesktop.cpp) ---------------------------------------

    // A copy of the desktop streaming record (empty when the meeting has none).
    main::DesktopStreamingDto DesktopStreaming() const;
    // Records the meeting's room as running `image`.
    void MarkDesktopRoomActive(const std::string& image);
    // Records that the meeting has no room; whether one was recorded.
    bool MarkDesktopRoomStopped();

    // --- files (MeetingFiles.cpp) ----------------------------------------------------

    // Puts a stored presentation file into the file map under its ID and gives
    // it its board pages (the AddFileToBoard extension, under Mu). Returns the
    // file_list envelope with the whole map, to broadcast.
    main::MessageResponse AddFile(const main::FileModel& file);
    // Puts a stored office document into the office list under its id.
    // Returns the office_file_list envelope with the whole list, to broadcast.
    main::MessageResponse AddOfficeFile(const main::OfficeFile& file);

    // --- joining (MeetingJoin.cpp) ----------------------------------------------------

    // The snapshot a joining user receives, built (and for JSON encoded)
    // under Mu, and the user's new connection record (see JoinSnapshot.hpp).
    JoinSnapshot JoinSnapshotFor(const User& user, const JoinSnapshotRequest& request);

    std::string Channel() const { return "meet-" + IDstr; }

  private:
    void publish(std::string data);

    mutable std::mutex Mu;
};

}  // namespace meeting
