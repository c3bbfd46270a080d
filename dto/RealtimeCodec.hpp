#pragma once
// The two encodings of records on the real-time connection: protobuf binary and
// real-time JSON (the canonical protobuf JSON mapping). One of them is chosen for
// the whole process (by the setting Use_json, see setEncodingSource).
//
// Real-time JSON as written: JSON names as keys, fields at their default value left
// out, enumerations by value name, 64-bit integers as strings, map keys as strings,
// one compact line. As read: JSON names or field names as keys, enumerations by
// name or number, 64-bit integers as strings or numbers; an unknown key, a value of
// the wrong type or malformed text fails the whole message.
//
// Every decoder leaves its target unchanged when it fails and replaces its whole
// content when it succeeds. String fields must hold valid UTF-8, as protobuf
// requires: decoders reject anything else, and the JSON writer leaves out bytes
// that are not UTF-8 (the binary writer passes them through).
#include <expected>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "dto/CodecError.hpp"

namespace dto {

enum class Encoding { Json, Binary };

// Where the process-wide choice comes from. The codec reads no settings
// itself: the settings record (pkg/Config) installs a source that answers
// from Use_json when it is created. Without a source the choice is Binary.
using EncodingSource = Encoding (*)();
void setEncodingSource(EncodingSource source);

// The process-wide choice, as its source answers now.
Encoding ConfiguredEncoding();

std::expected<std::string, CodecError> Encode(const google::protobuf::Message& message,
                                              Encoding encoding);
std::expected<void, CodecError> Decode(std::string_view data, google::protobuf::Message& message,
                                       Encoding encoding);

// The same with the process-wide choice.
std::expected<std::string, CodecError> Encode(const google::protobuf::Message& message);
std::expected<void, CodecError> Decode(std::string_view data, google::protobuf::Message& message);

// Real-time JSON whatever the setting says: for records stored as JSON text, such
// as a permission set in PermissionStr.
std::expected<std::string, CodecError> ToRealtimeJson(const google::protobuf::Message& message);
std::expected<void, CodecError> FromRealtimeJson(std::string_view text,
                                                 google::protobuf::Message& message);

std::expected<std::string, CodecError> ToBinary(const google::protobuf::Message& message);
std::expected<void, CodecError> FromBinary(std::string_view data,
                                           google::protobuf::Message& message);

}  // namespace dto
