#pragma once
// Errors answered to client commands, and the reasons a connection is closed
// with. Both carry the numeric codes of the client protocol: the client library
// decides from them whether to retry, resubscribe or reconnect.
#include <cstdint>
#include <string>

namespace realtime {

// An error in a command reply. Codes below 100 and temporary errors make the
// client library retry; others are final for that command.
struct Error {
    uint32_t code = 0;
    std::string message;
    bool temporary = false;

    friend bool operator==(const Error&, const Error&) = default;
};

Error ErrorInternal();
Error ErrorUnauthorized();
Error ErrorUnknownChannel();
Error ErrorPermissionDenied();  // "permission denied", 103
Error ErrorMethodNotFound();
Error ErrorAlreadySubscribed();
Error ErrorLimitExceeded();
Error ErrorBadRequest();
Error ErrorNotAvailable();
Error ErrorTokenExpired();
Error ErrorExpired();
Error ErrorUnrecoverablePosition();
Error ErrorTooManyRequests();  // "too many requests", 111: final for that command
// Returned by operations on a client whose connection has ended. Not a protocol code.
Error ErrorClientClosed();

// Why a connection ends. Codes 3000-3499 and 4000-4499 let the client library
// reconnect; 3500-3999 and 4500-4999 are terminal.
struct Disconnect {
    uint32_t code = 0;
    std::string reason;

    bool Reconnect() const {
        return !((code >= 3500 && code < 4000) || (code >= 4500 && code < 5000));
    }
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
};

Disconnect DisconnectConnectionClosed();  // 3000: the peer or the transport went away
Disconnect DisconnectShutdown();          // 3001
Disconnect DisconnectServerError();       // 3004
Disconnect DisconnectExpired();           // 3005
Disconnect DisconnectSlow();              // 3008: the client does not read fast enough
Disconnect DisconnectWriteError();        // 3009
Disconnect DisconnectForceReconnect();    // 3011
Disconnect DisconnectNoPong();            // 3012
Disconnect DisconnectInvalidToken();      // 3500
Disconnect DisconnectBadRequest();        // 3501
Disconnect DisconnectForceNoReconnect();  // 3503 "force disconnect": terminal
Disconnect DisconnectMessageSizeLimit();  // 1009 on WebSocket: an incoming message too large
// 4500 "publish rate exceeded": terminal, from the range the protocol leaves to
// servers. A client that floods its channel is cut off rather than reconnected.
Disconnect DisconnectPublishRateExceeded();

}  // namespace realtime
