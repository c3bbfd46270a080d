// The shared player of a meeting.
#include "pkg/meeting/Meeting.hpp"
#include "pkg/meeting/User.hpp"

namespace meeting {

void Meeting::ShowVideo(const main::VideoPlayerDto& video) {
    std::lock_guard lock(Mu);
    VideoPlayerDto = std::make_shared<main::VideoPlayerDto>(video);
    ActivePanel = main::Player;
}

bool Meeting::UpdatePlayerStatus(const User& by, const main::VideoPlayerStatus& status) {
    std::lock_guard lock(Mu);
    if (!by.Participant || !by.Participant->permission().player()) return false;
    if (!VideoPlayerDto) VideoPlayerDto = std::make_shared<main::VideoPlayerDto>();
    VideoPlayerDto->set_time(status.time());
    VideoPlayerDto->set_mode(status.mode());
    return true;
}

}  // namespace meeting
