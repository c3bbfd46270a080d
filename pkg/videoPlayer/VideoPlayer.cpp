#include "pkg/videoPlayer/VideoPlayer.hpp"

#include "pkg/meeting/Meeting.hpp"
#include "pkg/meeting/User.hpp"

namespace videoPlayer {

void GetVideoPlayerDto(const meeting::ClientMessage& message) {
    if (!message.Meet || !message.User || !message.User->Participant || !message.Request) return;
    if (message.User->Participant->role() == 0 || !message.Request->has_videoplayerdto()) return;
    const auto& meet = message.Meet;
    {
        std::lock_guard lock(meet->Mu);
        meet->VideoPlayerDto = std::make_shared<main::VideoPlayerDto>(message.Request->videoplayerdto());
        meet->ActivePanel = main::Player;
    }
    main::MessageResponse response;
    *response.mutable_videoplayerdto() = message.Request->videoplayerdto();
    meet->BroadcastResponseWithLock(response);
}

void GetVideoPlayerStatus(const meeting::ClientMessage& message) {
    if (!message.Meet || !message.User || !message.User->Participant || !message.Request) return;
    if (!message.Request->has_videoplayerstatus()) return;
    const auto& meet = message.Meet;
    main::VideoPlayerStatus status = message.Request->videoplayerstatus();
    {
        std::lock_guard lock(meet->Mu);
        if (!message.User->Participant->permission().player()) return;
        if (!meet->VideoPlayerDto) meet->VideoPlayerDto = std::make_shared<main::VideoPlayerDto>();
        meet->VideoPlayerDto->set_time(status.time());
        meet->VideoPlayerDto->set_mode(status.mode());
    }
    status.set_adminid(message.User->Participant->id());
    main::MessageResponse response;
    *response.mutable_videoplayerstatus() = std::move(status);
    meet->BroadcastResponseWithLock(response);
}

}  // namespace videoPlayer
