#pragma once
// The two outbound calls of the recording service and of office co-editing:
// POST with Content-Type application/json through the retrying client (up to
// 4 retries, each attempt bounded by Recorder.RequestTimeout). They block the
// calling thread: call them from a dispatcher turn or a background task.
//
// A reply with status "200 OK" gives its body; any other status is reported
// and gives an empty body and no error; no reply (after the retries) or a
// body that could not be read is reported and returned as the error.
#include <chrono>
#include <expected>
#include <string>

#include "pkg/record/Records.hpp"

namespace record {

// The record wrapped in a signed token, sent as {"Token": "<jwt>"}; failures
// go to the log.
std::expected<std::string, std::string> SendRequest(const std::string& address, const Json& record);

// The bytes as the body, no token; failures go to standard output.
std::expected<std::string, std::string> SendRequestJsonBytes(const std::string& address,
                                                             const std::string& jsonBytes);

// The time limit of one attempt (Recorder.RequestTimeout, set by Install).
void SetRequestTimeLimit(std::chrono::milliseconds limit);

}  // namespace record
