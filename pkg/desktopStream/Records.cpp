/*
 * Builds the JSON of the service's requests, reads its create reply and renders records for the
 * log.
 */
#include "pkg/desktopStream/Records.hpp"

#include "lib/httpclient/ReplyFields.hpp"
#include "pkg/utils/Secret.hpp"

namespace desktopStream {

Json ToJson(const CreateRoomReq& request) {
    Json json = Json::object();
    // Json keeps insertion order, so the order of these assignments is the key order sent.
    json["ID"] = request.ID;
    json["Secret"] = request.Secret;
    json["TimeOut"] = request.TimeOut;
    json["Image"] = request.Image;
    return json;
}

Json ToJson(const DeleteRoomReq& request) {
    Json json = Json::object();
    json["Type"] = request.Type;
    json["Port"] = request.Port;
    json["ID"] = request.ID;
    json["Secret"] = request.Secret;
    return json;
}

std::string Describe(const Json& record) {
    // Masking a copy leaves the caller's record with the real Secret.
    Json copy = record;
    if (copy.contains("Secret") && copy["Secret"].is_string())
        copy["Secret"] = utils::MaskSecret(copy["Secret"].get<std::string>());
    // Invalid UTF-8 is replaced instead of throwing, since SendRequest calls this while handling a
    // failed dump.
    return copy.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<CreateRoomRes, std::string> DecodeCreateRoomRes(std::string_view body) {
    CreateRoomRes response;
    // A key the reply lacks leaves its field empty.
    if (auto decoded = httpclient::DecodeTextFields(
            body, "CreateRoomRes", {{"Status", &response.Status}, {"Name", &response.Name}});
        !decoded)
        return std::unexpected(decoded.error());
    return response;
}

}  // namespace desktopStream
