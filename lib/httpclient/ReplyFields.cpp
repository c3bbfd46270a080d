/*
 * Copies chosen string fields of a JSON object into the caller's strings, and returns an error
 * text when the body or a field has the wrong form.
 */
#include "lib/httpclient/ReplyFields.hpp"

#include <nlohmann/json.hpp>

namespace httpclient {

std::expected<void, std::string> DecodeTextFields(std::string_view body, std::string_view typeName,
                                                  std::initializer_list<TextField> fields) {
    // The false turns parse exceptions off: bad text comes back as a discarded value.
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded()) {
        if (body.empty()) return std::unexpected(std::string("unexpected end of JSON input"));
        return std::unexpected(std::string("the reply is not JSON"));
    }
    if (!json.is_object())
        return std::unexpected("cannot decode " + std::string(json.type_name()) + " into " +
                               std::string(typeName));
    // A missing or null field leaves its target as it was, and targets set before a wrong type is
    // met stay set.
    for (const auto& [key, target] : fields) {
        const auto field = json.find(key);
        if (field == json.end() || field->is_null()) continue;
        if (!field->is_string())
            return std::unexpected("cannot decode " + std::string(field->type_name()) + " into " +
                                   std::string(typeName) + "." + key + " of type string");
        *target = field->get<std::string>();
    }
    return {};
}

}  // namespace httpclient
