#include "pkg/desktopStream/Records.hpp"

#include "pkg/utils/Secret.hpp"

namespace desktopStream {

Json ToJson(const CreateRoomReq& request) {
    Json json = Json::object();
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
    Json copy = record;
    if (copy.contains("Secret") && copy["Secret"].is_string())
        copy["Secret"] = utils::MaskSecret(copy["Secret"].get<std::string>());
    return copy.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<CreateRoomRes, std::string> DecodeCreateRoomRes(std::string_view body) {
    Json json = Json::parse(body, nullptr, false);
    if (json.is_discarded()) {
        if (body.empty()) return std::unexpected(std::string("unexpected end of JSON input"));
        return std::unexpected(std::string("the reply is not JSON"));
    }
    if (!json.is_object())
        return std::unexpected("cannot decode " + std::string(json.type_name()) +
                               " into CreateRoomRes");
    CreateRoomRes response;
    for (const auto& [key, target] :
         {std::pair{"Status", &response.Status}, std::pair{"Name", &response.Name}}) {
        const auto field = json.find(key);
        if (field == json.end() || field->is_null()) continue;
        if (!field->is_string())
            return std::unexpected("cannot decode " + std::string(field->type_name()) +
                                   " into CreateRoomRes." + key + " of type string");
        *target = field->get<std::string>();
    }
    return response;
}

}  // namespace desktopStream
