#pragma once
// Client commands in the Protobuf framing (realtime.protocol.Command of
// lib/realtime/client.proto, each prefixed by its length as a varint). Every
// function appends one framed command to out, so several can go in one
// WebSocket message, as the server accepts.
#include <cstdint>
#include <string>
#include <string_view>

namespace hubclient {

struct ConnectParams {
    // The credential. The meeting server takes the join key from here, where
    // the browser library puts the token it is given.
    std::string token;
    std::string data;  // raw bytes of ConnectRequest.data
    std::string name = "bench";
    std::string version;
};

void AppendConnect(std::string& out, uint32_t id, const ConnectParams& params);
void AppendSubscribe(std::string& out, uint32_t id, std::string_view channel);
void AppendUnsubscribe(std::string& out, uint32_t id, std::string_view channel);
void AppendPublish(std::string& out, uint32_t id, std::string_view channel, std::string_view data);
// An asynchronous message to the server (Command.send, id 0, no reply).
void AppendSend(std::string& out, std::string_view data);
// The answer to a server ping: an empty command (a single zero length byte).
void AppendPong(std::string& out);

}  // namespace hubclient
