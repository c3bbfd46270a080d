#pragma once
// "/recordings/{file name}": a finished recording, for the owner of its
// meeting's panel account and for the administrator only. The caller's
// access key (the one the dashboard signs its API calls with) travels in the
// X-Convoke-Key header; the file must be booked for the meeting its name
// starts with. Served with ranges and conditions, so a player can seek.
// Recordings live in recorder.files_dir, never under the public "up".
#include "lib/http/Handler.hpp"

namespace webserver {

http::HandlerPtr RecordingDownloadHandler();

// The meeting id a recording's file name starts with (the id, then the
// eight digits of the date before "T"); 0 when the name is not of that shape.
int32_t MeetOfRecordingFile(std::string_view fileName);

}  // namespace webserver
