#pragma once
// The two framings of the client protocol and the names the node reports for
// them and for its transports.
#include <string_view>

namespace realtime {

// JSON: newline-delimited JSON replies and commands, payloads are JSON values.
// Protobuf: varint length-prefixed binary messages, payloads are raw bytes.
enum class ProtocolType { json, protobuf };

inline std::string_view ProtocolName(ProtocolType type) {
    return type == ProtocolType::protobuf ? "protobuf" : "json";
}

inline constexpr std::string_view kTransportWebSocket = "websocket";
inline constexpr std::string_view kTransportHttpStream = "http_stream";

// How the WebSocket client asks for the binary framing: a subprotocol, or a
// query parameter for clients that cannot set one.
inline constexpr std::string_view kProtobufSubprotocol = "centrifuge-protobuf";
inline constexpr std::string_view kJsonSubprotocol = "centrifuge-json";
inline constexpr std::string_view kProtocolQueryParameter = "cf_protocol";

}  // namespace realtime
