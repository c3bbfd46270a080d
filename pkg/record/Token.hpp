#pragma once
// The signed token that carries a request to the recording service: HS256
// under the key shared with the service (Recorder.TokenKey). Its claims are
// "iss" "issuer", "sub" "subject", "aud" ["leela","fry"], "nbf" now and "exp"
// two minutes later, with every field of the carried record merged in at the
// top level, empty values included. The token never reaches a log.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/record/Records.hpp"

namespace record {

// Signs with the configured key; a failure is printed ("making signer: ..."
// or "signing JWT: ...") and returned.
std::expected<std::string, std::string> CreateUserToken(const Json& record);

// The same with an explicit key and time (Unix seconds), printing nothing.
// The error starts with "making signer: " or "signing JWT: ".
std::expected<std::string, std::string> SignRecord(const Json& record, std::string_view key,
                                                   int64_t now);

}  // namespace record
