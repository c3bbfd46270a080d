#pragma once
// Running an API request: the caller is resolved from the credential, then
// the operation named by Type runs on the Data text. Resolving a caller and
// most operations read or write the database: this runs on the API workers.
#include <expected>
#include <string>
#include <string_view>

#include "pkg/webserver/ApiEnvelope.hpp"

namespace webserver {

// Writes Data back to JSON text (numbers pass through 64-bit floating point)
// and runs the operation named by Type. The error is that of writing Data.
std::expected<ApiReply, std::string> ParseApiRequest(const ApiReqModel& envelope);

// Resolve the caller, dispatch and encode: everything after reading the envelope.
ApiAnswer HandleApiRequest(ApiReqModel& envelope);
// The same from the body: reading the envelope first.
ApiAnswer HandleApiBody(std::string_view body);

}  // namespace webserver
