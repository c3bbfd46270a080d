// The meeting's desktop streaming record, read and changed by pkg/desktopStream.
#include "pkg/meeting/Meeting.hpp"

namespace meeting {

main::DesktopStreamingDto Meeting::DesktopStreaming() const {
    std::lock_guard lock(Mu);
    return DesktopStreamingDto ? *DesktopStreamingDto : main::DesktopStreamingDto();
}

void Meeting::MarkDesktopRoomActive(const std::string& image) {
    std::lock_guard lock(Mu);
    if (!DesktopStreamingDto) return;
    DesktopStreamingDto->set_isactive(true);
    DesktopStreamingDto->set_activeimage(image);
}

bool Meeting::MarkDesktopRoomStopped() {
    std::lock_guard lock(Mu);
    if (!DesktopStreamingDto) return false;
    const bool wasActive = DesktopStreamingDto->isactive();
    DesktopStreamingDto->set_isactive(false);
    return wasActive;
}

}  // namespace meeting
