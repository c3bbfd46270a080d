/*
 * Applies video player requests to the meeting and broadcasts them. Both handlers ignore
 * incomplete messages and change the meeting before they broadcast. Setting the player takes a
 * non-zero role, while a move goes out only if the meeting's UpdatePlayerStatus accepts it.
 */
#include "pkg/videoPlayer/VideoPlayer.hpp"

#include "pkg/meeting/Meeting.hpp"
#include "pkg/meeting/User.hpp"

namespace videoPlayer {

void GetVideoPlayerDto(const meeting::ClientMessage& message) {
    if (!message.Meet || !message.User || !message.User->Participant || !message.Request) return;
    if (message.User->Participant->role() == 0 || !message.Request->has_videoplayerdto()) return;
    const auto& meet = message.Meet;
    meet->ShowVideo(message.Request->videoplayerdto());
    main::MessageResponse response;
    *response.mutable_videoplayerdto() = message.Request->videoplayerdto();
    meet->BroadcastResponseWithLock(response);
}

void GetVideoPlayerStatus(const meeting::ClientMessage& message) {
    if (!message.Meet || !message.User || !message.User->Participant || !message.Request) return;
    if (!message.Request->has_videoplayerstatus()) return;
    const auto& meet = message.Meet;
    main::VideoPlayerStatus status = message.Request->videoplayerstatus();
    if (!meet->UpdatePlayerStatus(*message.User, status)) return;
    // Written over whatever the client sent, so the broadcast names the participant whose
    // connection the message came from.
    status.set_adminid(message.User->Participant->id());
    main::MessageResponse response;
    *response.mutable_videoplayerstatus() = std::move(status);
    meet->BroadcastResponseWithLock(response);
}

}  // namespace videoPlayer
