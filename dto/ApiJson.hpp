#pragma once
// API JSON: the JSON form of records on the administration API.
//
// As written: keys are the schema field names exactly as declared, in declaration
// order; a field at its zero value (0, false, "", empty list or map, absent record)
// is left out, while a present record is written even when empty; 64-bit integers
// and enumerations are JSON numbers; a map is a JSON object (integer keys in
// decimal, sorted); bytes are standard base64.
//
// As read: keys match field names ignoring letter case, an exact match winning
// over a case-insensitive one; keys that name no field are ignored; null leaves a
// field at zero; an integer written with a zero fraction (3.0) counts as that
// integer. A value of the wrong JSON type or out of its field's range (a string
// for an integer, 2.5 for an integer, a number for a record, text that is not
// UTF-8, ...) fails the whole decode, and the target keeps what it held. A
// successful decode replaces the target's whole content.
#include <expected>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "dto/CodecError.hpp"

namespace dto {

std::expected<nlohmann::ordered_json, CodecError> ToApiJson(
    const google::protobuf::Message& message);
std::expected<std::string, CodecError> ToApiJsonText(const google::protobuf::Message& message);

std::expected<void, CodecError> FromApiJson(const nlohmann::json& value,
                                            google::protobuf::Message& message);
std::expected<void, CodecError> FromApiJson(const nlohmann::ordered_json& value,
                                            google::protobuf::Message& message);
// Text that is not one JSON value fails.
std::expected<void, CodecError> FromApiJsonText(std::string_view text,
                                                google::protobuf::Message& message);

}  // namespace dto
