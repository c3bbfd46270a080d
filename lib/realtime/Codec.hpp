#pragma once
// Commands in and replies out, in the framing a connection negotiated. A
// message (WebSocket message, request body, emulation data) may carry several
// commands; several encoded replies may be concatenated into one message.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lib/realtime/Errors.hpp"
#include "lib/realtime/Protocol.hpp"
#include "lib/realtime/client.pb.h"

namespace realtime {

// Decodes every command of one complete message. Fails on the first command
// that is not valid in the framing, or on data that ends inside a command.
std::expected<std::vector<protocol::Command>, Error> DecodeCommands(ProtocolType type,
                                                                    std::string_view data);

// Appends one framed reply (a JSON line with its newline, or a length-prefixed
// Protobuf message).
void EncodeReply(ProtocolType type, const protocol::Reply& reply, std::string& out);
std::string EncodeReply(ProtocolType type, const protocol::Reply& reply);

std::expected<protocol::EmulationRequest, Error> DecodeEmulationRequest(ProtocolType type,
                                                                        std::string_view body);

}  // namespace realtime
