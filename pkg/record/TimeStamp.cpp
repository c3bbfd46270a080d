/*
 * Builds recording file names from the meeting id and a compact local time stamp. TimeStamp reads
 * the clock and the zone offset, and leaves the layout to FormatTimeStamp, which depends only on
 * its arguments.
 */
#include "pkg/record/TimeStamp.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace record {

std::string FormatTimeStamp(const std::tm& local, long offsetSeconds) {
    std::string stamp =
        fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1,
                    local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (offsetSeconds == 0) return stamp + "Z";
    // An offset of -12600 seconds becomes 210 minutes and is written "0330"; +12600 gives "+0330".
    const long minutes = std::labs(offsetSeconds) / 60;
    // The sign of a negative offset is a dash, and the dashes go.
    return stamp + (offsetSeconds > 0 ? "+" : "") +
           fmt::format("{:02}{:02}", minutes / 60, minutes % 60);
}

std::string TimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return FormatTimeStamp(local, local.tm_gmtoff);
}

std::string RecordFileName(int32_t meetId, const std::string& timeStamp) {
    return std::to_string(meetId) + timeStamp + ".mp4";
}

}  // namespace record
