#pragma once
// Names of recording files: the meeting id followed by the local time of the
// start, "1220240305T090702+0330.mp4" for meeting 12 started at 09:07:02 on
// 5 March 2024 in a zone of +03:30.
#include <cstdint>
#include <ctime>
#include <string>

namespace record {

// The current local time as an RFC 3339 date-time with whole seconds ("Z" in
// UTC, else a signed hours:minutes offset), with every ":" and "-" removed:
// a negative offset loses its sign with the other dashes.
std::string TimeStamp();

// The same for a broken-down local time and its offset east of UTC in seconds.
std::string FormatTimeStamp(const std::tm& local, long offsetSeconds);

// The meeting id in decimal, the time stamp, ".mp4".
std::string RecordFileName(int32_t meetId, const std::string& timeStamp);

}  // namespace record
