#pragma once
// Where the packages of later features plug into the meeting runtime: the
// whiteboard, office documents, recording and desktop streaming. The services
// record owns the table and lends it once its hooks are set, before any
// meeting is loaded or any connection is admitted; it is read without locking
// afterwards. Tests lend tables of their own. An empty hook means the feature
// is not built in: its requests are dropped and its steps skipped.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "dto/model.pb.h"
#include "lib/lifetime/Slot.hpp"
#include "pkg/meeting/ClientMessage.hpp"
#include "pkg/meeting/Types.hpp"

namespace meeting {

struct Extensions {
    // --- request kinds the dispatcher hands on, one message at a time per meeting
    std::function<void(const ClientMessage&)> ParsePwb;            // ProfessionalWhiteboard
    std::function<void(const ClientMessage&)> SelectFile;          // office_file_select
    std::function<void(const ClientMessage&)> RecorderParse;       // RecorderRequest
    std::function<void(const ClientMessage&)> DesktopStreamParse;  // DesktopStreamMSG
    // Desktop streaming's reaction to a moderator's panel switch, before the switch.
    std::function<void(const ClientMessage&)> DesktopChangPanel;

    // --- join
    // Sends the whiteboard's active document to a participant that joined.
    std::function<void(const UserPtr&)> SendActiveDocToUser;

    // --- building and dropping a meeting
    // The meeting's office documents, keyed by id.
    std::function<std::map<std::string, main::OfficeFile>(int32_t meetId)> GetOfficeFile;
    // Makes the whiteboard from the meeting and its file set.
    std::function<std::shared_ptr<ProfessionalWhiteboard>(const MeetingPtr&,
                                                          const std::shared_ptr<Files>&)>
        NewProfessionalWhiteboard;
    // Gives a file that joined the meeting its board pages; called with the
    // meeting's lock held (the board's lock comes after it).
    std::function<void(const MeetingPtr&, const main::FileModel&)> AddFileToBoard;
    // Loads the stored state of the whiteboard's active document.
    std::function<void(const MeetingPtr&)> LoadWhiteboard;
    // Starts the whiteboard's periodic save.
    std::function<void(const MeetingPtr&)> SetSaveInterval;
    // Stops the periodic save and returns once the save task has taken the
    // stop value.
    std::function<void(const MeetingPtr&)> StopWhiteboardSave;
    // Stops the meeting's desktop room when one is active (runs in a task of its own).
    std::function<void(const MeetingPtr&)> OnDeleteMeet;
    // A running meeting nobody has used for a while is about to be unloaded
    // (it loads again on demand): state that lives only in memory and must
    // survive is stored here. Runs under the store lock, before the meeting's
    // dispatcher stops.
    std::function<void(const MeetingPtr&)> BeforeUnloadMeet;

    // --- connections
    // A recorder seat's connection closed (runs in a task of its own).
    std::function<void(const UserPtr&)> UserDisconnect;
    // A participant left: desktop streaming checks for an empty meeting.
    std::function<void(const MeetingPtr&)> NoUserHandler;
};

[[nodiscard]] lifetime::Lease LendExtensions(Extensions& hooks);
// The hooks in use. Stops the process when none are lent.
const Extensions& GetExtensions();

}  // namespace meeting
