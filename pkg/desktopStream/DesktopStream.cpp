/*
 * Starts and stops a meeting's desktop room through requests to the streaming host and keeps the
 * active panel in step. Parse filters client messages and passes a start to Start, which creates
 * the room, switches the panel and tells the meeting. Leaving the panel or an emptied meeting
 * leads to TryStopDesktopRoom, which waits and checks again before stopping; deleting the meeting
 * stops the room at once.
 */
#include "pkg/desktopStream/DesktopStream.hpp"

#include <algorithm>

#include "pkg/Config/Config.hpp"
#include "pkg/desktopStream/Records.hpp"
#include "pkg/desktopStream/Send.hpp"
#include "pkg/desktopStream/StopGenerations.hpp"
#include "pkg/desktopStream/Timing.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/meeting/Background.hpp"
#include "pkg/meeting/Meeting.hpp"
#include "pkg/meeting/User.hpp"
#include "pkg/utils/MaskedRecord.hpp"

namespace desktopStream {

namespace {

constexpr auto kDesktopPanel = main::DesktopStreaming;

// Role 0 is refused, and so is a message whose user or participant is missing.
bool isModerator(const meeting::ClientMessage& message) {
    return message.User && message.User->Participant && message.User->Participant->role() != 0;
}

}  // namespace

void Parse(const meeting::ClientMessage& message) {
    // A message that fails one of these checks is dropped without an answer to the client.
    if (!message.Meet || !message.Request || !isModerator(message)) return;
    if (!message.Meet->DesktopStreaming().enable()) return;
    if (!message.Request->has_desktopstreammsg()) return;
    const auto& desktop = message.Request->desktopstreammsg();
    LOG("get Desktop Stream MSG req ", utils::MaskedRecord(desktop));
    if (desktop.action() == "start")
        Start(message, desktop);
    else
        LOG("error in Parse record req ", utils::MaskedRecord(desktop));
}

void Start(const meeting::ClientMessage& message, const main::DesktopStreamMSG& desktop) {
    const auto& images = Config::Get().DesktopStream.ImageList;
    // The image name comes from the client, so it must match an entry of the configured list
    // exactly before the host is asked for a room.
    if (std::find(images.begin(), images.end(), desktop.image()) == images.end()) {
        LOG("desktop stream req image not found in config :: ", utils::MaskedRecord(desktop));
        return;
    }
    // Nothing in the meeting changes until the host has confirmed the room; a failure leaves panel
    // and room state as they were.
    if (!CreateDesktopRoom(message, desktop)) return;

    const auto& meet = message.Meet;
    meet->MarkDesktopRoomActive(desktop.image());
    main::PanelController panel;
    panel.set_active_panel(kDesktopPanel);
    meet->ChangPanel(panel);
    main::MessageResponse echo;
    *echo.mutable_desktopstreammsg() = desktop;
    meet->BroadcastResponseWithoutLock(echo);
}

// The error text is empty when streaming is off or the host answers with a status other than "ok";
// a failed request or an unreadable answer brings a text and is logged here. Start looks only at
// whether there was an error.
std::expected<void, std::string> CreateDesktopRoom(const meeting::ClientMessage& message,
                                                   const main::DesktopStreamMSG& desktop) {
    const auto& meet = message.Meet;
    if (!meet || !meet->DesktopStreaming().enable()) return std::unexpected(std::string());
    const auto& settings = Config::Get().DesktopStream;
    const CreateRoomReq request{meet->IDstr, settings.HostApiSecret, settings.Timeout,
                                desktop.image()};
    const auto body = SendRequest(settings.Host + "/wstream/create", ToJson(request));
    if (!body) {
        LOG("error in api call desktop stream", meet->ID, body.error());
        return std::unexpected(body.error());
    }
    const auto created = DecodeCreateRoomRes(*body);
    if (!created) {
        LOG(created.error());
        return std::unexpected(created.error());
    }
    if (created->Status != "ok") return std::unexpected(std::string());
    return {};
}

void ChangPanel(const meeting::ClientMessage& message) {
    if (!message.Meet || !message.Request || !message.Request->has_panel_controller()) return;
    const auto& meet = message.Meet;
    // Without desktop streaming the meeting never had a room to stop.
    if (!meet->DesktopStreaming().enable()) return;
    // This has to run before the meeting takes over the requested panel: afterwards both values
    // would be equal and the room would not be stopped.
    const auto requested = message.Request->panel_controller().active_panel();
    const auto current = meet->GetActivePanel();
    if (requested == current) return;
    if (current == kDesktopPanel) TryStopDesktopRoom(meet);
}

void NoUserHandler(const meeting::MeetingPtr& meet) {
    if (!meet || !meet->DesktopStreaming().enable()) return;
    // Tested now to avoid a needless task, and the user count again after the delay, since
    // somebody may have come back meanwhile.
    if (meet->GetActivePanel() != kDesktopPanel || meet->OnlineUserCount.load() > 0) return;
    // The panel is switched before the stop is asked for, because the stop task gives up while the
    // desktop panel is active. An empty meeting therefore waits emptyMeetingDelay and then
    // roomStopDelay before its room goes.
    meeting::GoAfter(GetTiming().emptyMeetingDelay, [meet] {
        if (meet->OnlineUserCount.load() > 0) return;
        // Nobody is connected to be told of the switch.
        if (!meet->SwitchPanelFrom(kDesktopPanel, main::Conference)) return;
        TryStopDesktopRoom(meet);
    });
}

void TryStopDesktopRoom(const meeting::MeetingPtr& meet) {
    if (!meet) return;
    // Taken now rather than when the task starts: attempts rank in the order
    // they were asked for.
    const uint64_t generation = Generations().Begin(meet->ID);
    meeting::GoAfter(GetTiming().roomStopDelay, [meet, generation] {
        // The meeting went back to the desktop panel during the delay, so the room is still
        // wanted.
        if (meet->GetActivePanel() == kDesktopPanel) {
            LOG("delete desktop room return by activePanel  ", meet->ID, generation,
                Generations().Current());
            return;
        }
        // Lets an attempt give way to a later one for the same meeting, as when the desktop was
        // left, reopened and left again within the delay.
        if (!Generations().TakeIfLatest(meet->ID, generation)) {
            LOG("delete desktop room return  ", meet->ID, generation, Generations().Current());
            return;
        }
        StopDesktopRoom(meet);
    });
}

void StopDesktopRoom(const meeting::MeetingPtr& meet) {
    if (!meet) return;
    meet->MarkDesktopRoomStopped();
    // The request runs in a task of its own, so the caller does not wait for the host. It captures
    // just the id and does not need the meeting.
    meeting::Go([id = meet->ID] { SendStopRequest(id); });
}

// The outcome is dropped: by now the meeting has marked the room as stopped, and no retry follows.
void SendStopRequest(int32_t meetId) {
    const auto& settings = Config::Get().DesktopStream;
    DeleteRoomReq request;
    request.ID = std::to_string(meetId);
    request.Secret = settings.HostApiSecret;
    (void)SendRequest(settings.Host + "/wstream/deleteroom", ToJson(request));
}

// Goes without the delay and the generation check, as a meeting being deleted has no panel to
// return to. The isactive() test spares the host a request when no room is running.
void OnDeleteMeet(const meeting::MeetingPtr& meet) {
    if (!meet) return;
    const auto desktop = meet->DesktopStreaming();
    if (desktop.enable() && desktop.isactive()) StopDesktopRoom(meet);
}

}  // namespace desktopStream
