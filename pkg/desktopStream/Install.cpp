/*
 * Turns the three configured second counts into the process-wide Timing, then hooks the desktop
 * functions into the meeting runtime. The first refused setting returns its reason before Timing
 * or the hook table is touched, so a failed call leaves both as they were.
 */
#include "pkg/desktopStream/Install.hpp"

#include <fmt/format.h>

#include "pkg/Config/Config.hpp"
#include "pkg/Config/Seconds.hpp"
#include "pkg/desktopStream/DesktopStream.hpp"
#include "pkg/desktopStream/Timing.hpp"
#include "pkg/meeting/Extensions.hpp"

namespace desktopStream {

// Created on first use and never deleted, so the reference stays valid even for threads still
// running while the process exits.
Timing& MutableTiming() {
    static auto* instance = new Timing();
    return *instance;
}

namespace {

std::expected<std::chrono::milliseconds, std::string> positive(const char* key, double seconds,
                                                               const char* meaning) {
    if (const auto value = Config::PositiveSeconds<std::chrono::milliseconds>(seconds))
        return *value;
    // For room_stop_delay the message starts "desktop_stream.room_stop_delay must be a positive
    // number of seconds"; callers pass the key without its prefix.
    return std::unexpected(
        fmt::format("desktop_stream.{} must be a positive number of seconds ({}), not {}", key,
                    meaning, seconds));
}

}  // namespace

std::expected<void, std::string> Install(meeting::Extensions& ext) {
    const auto& settings = Config::Get().DesktopStream;
    const auto limit = positive("request_timeout", settings.RequestTimeout,
                                "the time limit of one attempt of a call to the service");
    if (!limit) return std::unexpected(limit.error());
    const auto stopDelay = positive("room_stop_delay", settings.RoomStopDelay,
                                    "how long a room outlives the desktop panel");
    if (!stopDelay) return std::unexpected(stopDelay.error());
    const auto emptyDelay = positive("empty_meeting_delay", settings.EmptyMeetingDelay,
                                     "how long a meeting on the desktop panel may stay empty");
    if (!emptyDelay) return std::unexpected(emptyDelay.error());
    // The values fill Timing by position and share one type, so swapping two would still compile:
    // keep the order of its declaration.
    MutableTiming() = Timing{*limit, *stopDelay, *emptyDelay};

    ext.DesktopStreamParse = Parse;
    ext.DesktopChangPanel = ChangPanel;
    ext.NoUserHandler = NoUserHandler;
    ext.OnDeleteMeet = OnDeleteMeet;
    return {};
}

}  // namespace desktopStream
