// ParsePwb: which handler a whiteboard message goes to, and who may send it.
#include "pkg/logger/Log.hpp"
#include "pkg/meeting/Meeting.hpp"
#include "pkg/meeting/User.hpp"
#include "pkg/whiteboard/Handlers.hpp"
#include "pkg/whiteboard/Messages.hpp"
#include "pkg/whiteboard/Services.hpp"
#include "pkg/whiteboard/UpdateCheck.hpp"

namespace whiteboard {

namespace {

using Handler = void (*)(const Incoming&);

// A route left at its defaults has no handler, which ParsePwb takes as an unknown message type.
struct Route {
    Handler handler = nullptr;
    bool needsBoardPermission = false;
};

// The flag marks messages that need the board permission. The ones without it ask for a page or
// are refused by their handler, so they may come from any participant.
Route routeFor(main::PwaMessageType type) {
    switch (type) {
        case main::update:
            return {updatePwb, true};
        case main::SelectDoc:
            return {selectDocPwb, true};
        case main::init:
            return {initPwb, false};
        case main::createDoc:
            return {createDocPwb, true};
        case main::editMode:
            return {editModePwb, true};
        // Refused from everybody: see docCallback.
        case main::docCallback:
            return {docCallback, false};
        case main::snapshotCallback:
            return {docCallbackSnapshot, false};
        case main::updateIdError:
            return {handleUpdateIdError, false};
        // It rewrites the active page through the optimizer.
        case main::firstLoadOptimizeError:
            return {firstLoadOptimizeError, true};
        default:
            return {};
    }
}

// A user for whom the meeting has no permission record counts as not permitted.
bool hasBoardPermission(const meeting::Meeting& meet, const meeting::User& user) {
    const auto permission = meet.PermissionOf(user);
    return permission && permission->board();
}

}  // namespace

// Checks run from the message's shape to the sender's meeting, the board's lock and the
// permission, so a handler can rely on a board and a meeting that exist.
void ParsePwb(const meeting::ClientMessage& message) {
    if (!message.Request || !message.Request->has_professionalwhiteboard() || !message.Meet ||
        !message.User)
        return;
    const auto& meet = message.Meet;
    // Only the board of the sender's own meeting is reachable.
    if (message.User->GetMeet() != meet) return;
    const auto board = BoardOf(meet);
    if (!board) return;
    const auto& msg = message.Request->professionalwhiteboard();

    // Handled ahead of the lock and the permission test: it is relayed as it came and does not
    // change the board, so it keeps flowing while a page switch settles.
    if (msg.type() == main::awareness) {
        // Relayed to everybody: no larger than an update may be.
        if (DecodedSize(msg.update()) > GetServices().settings.MaxUpdateBytes) {
            RefuseToSender(message, msg, "updateTooLarge");
            return;
        }
        meet->BroadcastResponseWithoutLock(Response(msg));
        return;
    }
    // Closed for a while after a page switch; selectDocPwb schedules the reopening. Messages
    // arriving meanwhile are dropped without a reply.
    if (!board->AllowUpdate()) {
        LOG("Pwb is lock");
        return;
    }
    const Route route = routeFor(msg.type());
    if (!route.handler) {
        LOG("error in switch wb message parse");
        return;
    }
    // A missing permission ends here silently, with no refusal sent to the client.
    if (route.needsBoardPermission && !hasBoardPermission(*meet, *message.User)) return;
    route.handler(Incoming{message, meet, *board, msg});
}

}  // namespace whiteboard
