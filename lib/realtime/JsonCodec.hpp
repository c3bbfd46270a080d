#pragma once
// The JSON framing: one command or reply per line. Field names are the
// schema's; payload fields (`data`, `conn_info`, `chan_info`) are JSON values
// embedded as they are, not base64 text.
#include <expected>
#include <string>
#include <string_view>

#include "lib/realtime/Errors.hpp"
#include "lib/realtime/client.pb.h"

namespace realtime::json {

// Decodes one command line. Payload fields receive the raw JSON text of their value.
std::expected<protocol::Command, Error> DecodeCommand(std::string_view line);

// Appends the reply as one line, newline included.
void EncodeReply(const protocol::Reply& reply, std::string& out);

// Decodes the body of an emulation request: {"node", "session", "data"}, where
// data is the text of the commands (a JSON string) or a single command object.
std::expected<protocol::EmulationRequest, Error> DecodeEmulationRequest(std::string_view body);

}  // namespace realtime::json
