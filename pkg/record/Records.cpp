/*
 * Converts the start and stop requests to JSON, reads the service's reply back, and prepares
 * records for log lines. Describe works on a copy, so masking never alters the record that is
 * sent.
 */
#include "pkg/record/Records.hpp"

#include "lib/httpclient/ReplyFields.hpp"
#include "pkg/utils/Secret.hpp"

namespace record {

Json ToJson(const StartRecordRequest& request) {
    Json json = Json::object();
    json["UserPID"] = request.UserPID;
    json["MeetID"] = request.MeetID;
    json["RtmpUrl"] = request.RtmpUrl;
    json["Type"] = request.Type;
    json["FileName"] = request.FileName;
    json["Secret"] = request.Secret;
    return json;
}

Json ToJson(const StopRecordRequest& request) {
    Json json = Json::object();
    json["MeetID"] = request.MeetID;
    json["Secret"] = request.Secret;
    return json;
}

std::string MaskedStreamUrl(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return url.empty() ? std::string() : "...";
    const auto pathStart = url.find('/', scheme + 3);
    if (pathStart == std::string_view::npos || pathStart + 1 == url.size()) return std::string(url);
    return std::string(url.substr(0, pathStart + 1)) + "...";
}

std::string Describe(const Json& record) {
    Json copy = record;
    if (copy.contains("Secret") && copy["Secret"].is_string())
        copy["Secret"] = utils::MaskSecret(copy["Secret"].get<std::string>());
    if (copy.contains("UserPID") && copy["UserPID"].is_string())
        copy["UserPID"] = utils::MaskSecret(copy["UserPID"].get<std::string>());
    if (copy.contains("RtmpUrl") && copy["RtmpUrl"].is_string())
        copy["RtmpUrl"] = MaskedStreamUrl(copy["RtmpUrl"].get<std::string>());
    // The replace handler writes a substitute character for bytes that are not UTF-8 instead of
    // throwing, which matters because SendRequest calls this inside a catch block.
    return copy.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<StopRecordResponse, std::string> DecodeStopRecordResponse(std::string_view body) {
    // A key absent from the reply leaves its field empty, so "{}" decodes without error but its
    // Status is not "ok".
    StopRecordResponse response;
    if (auto decoded = httpclient::DecodeTextFields(
            body, "StopRecordResponse",
            {{"Status", &response.Status}, {"Message", &response.Message}});
        !decoded)
        return std::unexpected(decoded.error());
    return response;
}

}  // namespace record
