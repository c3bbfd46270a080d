#pragma once
// How long the desktop streaming steps may take or wait. Set by Install
// before any meeting loads; read without locking afterwards.
#include <chrono>

namespace desktopStream {

struct Timing {
    // One attempt of a call to the service.
    std::chrono::milliseconds requestTimeLimit{std::chrono::seconds(30)};
    // From leaving the desktop panel to deleting the room.
    std::chrono::milliseconds roomStopDelay{std::chrono::seconds(30)};
    // From the last participant leaving to the panel going back to the conference.
    std::chrono::milliseconds emptyMeetingDelay{std::chrono::seconds(10)};
};

Timing& MutableTiming();
inline const Timing& GetTiming() {
    return MutableTiming();
}

}  // namespace desktopStream
