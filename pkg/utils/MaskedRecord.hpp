#pragma once
// Records as log values. A record may carry credentials (an account's access
// key GUID, a seat's join key PID, passwords, tokens, secrets) in any field,
// nested records and lists included; this is the one way a record reaches a
// log line, with every such field masked by MaskSecret.
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

namespace utils {

// True for the names of credential fields, whatever their letter case: GUID,
// PID, Pass, Password, UserPass, AdminPass, and any name that contains
// "password", "secret" or "token".
bool IsCredentialField(std::string_view fieldName);

// Masks every credential field of the record in place, recursively.
void MaskCredentials(google::protobuf::Message& record);

// The record's one-line text form with its credential fields masked.
std::string MaskedRecord(const google::protobuf::Message& record);

}  // namespace utils
