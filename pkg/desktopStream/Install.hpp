#pragma once
// Plugs desktop streaming into the meeting runtime (pkg/meeting/Extensions):
// its message, the panel switch, the empty meeting and the unloaded meeting.
// Refused settings end start-up: the caller logs the reason and stops.
#include <expected>
#include <string>

#include "pkg/meeting/Extensions.hpp"

namespace desktopStream {

std::expected<void, std::string> Install(meeting::Extensions& hooks);

}  // namespace desktopStream
