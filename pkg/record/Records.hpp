#pragma once
// The records exchanged with the recording service. Their JSON keys are the
// field names, every key always written and in the order declared here: the
// service reads them by these names, inside a signed token.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace record {

using Json = nlohmann::ordered_json;

struct StartRecordRequest {
    std::string UserPID;  // the recorder seat's join key
    int32_t MeetID = 0;
    std::string RtmpUrl;
    std::string Type;  // "record", "stream" or "both"
    std::string FileName;
    std::string Secret;  // Recorder.HostApiSecret
};

struct StopRecordRequest {
    int32_t MeetID = 0;
    std::string Secret;
};

// The start call's reply; Status "ok" means the recording started.
struct StopRecordResponse {
    std::string Status;
    std::string Message;
};

Json ToJson(const StartRecordRequest& request);
Json ToJson(const StopRecordRequest& request);

// The record for a log line: its Secret masked, its stream address cut to
// the host (the rest of an RTMP address usually is the stream's key).
std::string Describe(const Json& record);
// An RTMP address reduced to its scheme and host.
std::string MaskedStreamUrl(std::string_view url);

// The reply body as a StopRecordResponse: a JSON object whose Status and
// Message, when present, are strings (other keys are ignored). Anything else
// is an error saying why.
std::expected<StopRecordResponse, std::string> DecodeStopRecordResponse(std::string_view body);

}  // namespace record
