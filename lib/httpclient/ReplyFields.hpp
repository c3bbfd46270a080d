#pragma once
// Reads a service's JSON reply whose members of interest are all text: the
// named members are copied into their targets, absent or null ones are left
// as they are, anything else is an error worded for the log.
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace httpclient {

using TextField = std::pair<const char*, std::string*>;

// `typeName` names the reply's record in the error texts ("cannot decode
// number into CreateRoomRes.Status of type string").
std::expected<void, std::string> DecodeTextFields(std::string_view body, std::string_view typeName,
                                                  std::initializer_list<TextField> fields);

}  // namespace httpclient
