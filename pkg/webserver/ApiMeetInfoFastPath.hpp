#pragma once
// GetMeetInfo of a live meeting, answered on the network thread: it needs
// neither the database nor a lock held by anybody else, and the join page
// asks it of every live meeting. Everything else goes to the API workers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dto/aqiModel.pb.h"
#include "pkg/webserver/ApiEnvelope.hpp"
#include "pkg/webserver/ApiMeetInfoScanner.hpp"

namespace webserver {

// The ID a GetMeetInfo request asks for, as the operation would decode it from
// the Data text; nothing when that decode fails. The usual shape, {"ID": n},
// is read from the envelope without writing Data back and reading it again.
std::optional<int32_t> MeetInfoRequestId(const ApiReqModel& envelope);

// The API JSON of a MeetInfoResponse, the same text WriteToResponse gives,
// written directly for the replies GetMeetInfo makes (no Message, no Info);
// other replies go through the general writer.
std::optional<std::string> WriteMeetInfoReply(const main::MeetInfoResponse& reply);

// The answer of a request that can be given without waiting for the database
// or a lock (GetMeetInfo of a live meeting for a caller known without the
// database); nothing when the request needs the workers.
std::optional<ApiAnswer> AnswerWithoutWaiting(const ApiReqModel& envelope);

// AnswerWithoutWaiting for a body that ScanMeetInfoEnvelope reads, without
// building an envelope; nothing when the body needs the general path.
std::optional<ApiAnswer> AnswerBodyWithoutWaiting(std::string_view body);

}  // namespace webserver
