#pragma once
// Strict check of the JSON kinds in real-time JSON text before protobuf reads it.
// Protobuf's own reader is lenient where the canonical mapping is not: it takes
// "yes" or "1" for a boolean, a lone value for a list, and null inside a list.
// This check holds every value to the kind its field allows, rejects keys that are
// neither a field name nor a JSON name, and leaves ranges, enumeration names and
// the oneof rule to protobuf.
#include <expected>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>

namespace dto {

std::expected<void, std::string> CheckJsonShape(std::string_view text,
                                                const google::protobuf::Descriptor* message);

}  // namespace dto
