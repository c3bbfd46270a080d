#pragma once
// Server replies and pushes in the Protobuf framing, decoded into views of the
// received bytes (valid until the next read of the connection). Only the fields
// a load needs are picked out; `raw` is the whole encoded Reply, which
// realtime::protocol::Reply (lib/realtime/client.pb.h) can parse for the rest.
#include <cstdint>
#include <string_view>

namespace hubclient {

enum class PushKind {
    none,  // a reply to a command (id > 0) or a ping
    publication,
    join,
    leave,
    unsubscribe,
    message,  // an asynchronous message sent to this client alone
    subscribe,
    connect,
    disconnect,
    refresh,
    other,
};

// Not a server code: the error a command's handler sees when the connection
// ends before its reply arrives.
inline constexpr uint32_t kErrorConnectionLost = 0xFFFFFFFF;

struct ReplyView {
    uint32_t id = 0;  // the command answered; 0 for pushes and pings
    uint32_t errorCode = 0;
    std::string_view errorMessage;

    PushKind push = PushKind::none;
    std::string_view channel;  // of the push
    std::string_view data;     // publication or message data
    uint64_t offset = 0;       // publication offset
    uint32_t disconnectCode = 0;
    std::string_view disconnectReason;

    std::string_view clientId;  // from a connect result

    std::string_view raw;
    // The server pings with an empty reply; answer with AppendPong.
    bool Ping() const { return raw.empty(); }
};

// Cuts the next length-prefixed frame off the front of message. False at the
// end or when the rest is not a whole frame (ok tells which).
bool NextFrame(std::string_view& message, std::string_view& frame, bool& ok);

// Decodes one frame's Reply; false when it is malformed.
bool DecodeReply(std::string_view frame, ReplyView& out);

}  // namespace hubclient
