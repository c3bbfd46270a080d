#pragma once
// Reading the usual GetMeetInfo body without building a JSON value: the join
// page asks this of every live meeting, so the network thread answers it and
// the general reader would be most of its cost.
#include <cstdint>
#include <optional>
#include <string_view>

namespace webserver {

// A GetMeetInfo request in the envelope clients usually send, read straight
// from the body: one object whose keys are "Type", "Secret" and "Data", exact
// case, each at most once, Type and Data present; Type and Secret plain
// strings (printable ASCII, no escapes); Data exactly {"ID": n} with n an
// integer in the range of int32. Anything else, including what is not JSON,
// gives nothing, and the general reader decides; for what this accepts the
// general reader gives the same Type, Secret and request ID.
struct ScannedMeetInfo {
    std::string_view Type;
    std::string_view Secret;
    int32_t ID = 0;
};
std::optional<ScannedMeetInfo> ScanMeetInfoEnvelope(std::string_view body);

}  // namespace webserver
