#pragma once
// Plugs recording into the meeting runtime (pkg/meeting/Extensions): the
// RecorderRequest handler and the recorder seat's departure. Refused settings
// end start-up: the caller logs the reason and stops.
#include <expected>
#include <string>

#include "pkg/meeting/Extensions.hpp"

namespace record {

std::expected<void, std::string> Install(meeting::Extensions& hooks);

}  // namespace record
