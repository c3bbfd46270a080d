/*
 * Builds the code and text pairs that command replies and closing connections carry. Each call
 * returns a fresh value, and an Error is final for its command unless its code is below 100 or its
 * third field, temporary, is set.
 */
#include "lib/realtime/Errors.hpp"

namespace realtime {

// The one error here marked temporary, so clients retry it although its code is not below 100.
Error ErrorInternal() {
    return {100, "internal server error", true};
}
Error ErrorUnauthorized() {
    return {101, "unauthorized"};
}
Error ErrorUnknownChannel() {
    return {102, "unknown channel"};
}
Error ErrorPermissionDenied() {
    return {103, "permission denied"};
}
Error ErrorMethodNotFound() {
    return {104, "method not found"};
}
Error ErrorAlreadySubscribed() {
    return {105, "already subscribed"};
}
Error ErrorLimitExceeded() {
    return {106, "limit exceeded"};
}
Error ErrorBadRequest() {
    return {107, "bad request"};
}
Error ErrorNotAvailable() {
    return {108, "not available"};
}
Error ErrorTokenExpired() {
    return {109, "token expired"};
}
Error ErrorExpired() {
    return {110, "expired"};
}
Error ErrorUnrecoverablePosition() {
    return {112, "unrecoverable position"};
}
Error ErrorTooManyRequests() {
    return {111, "too many requests"};
}
// Handed to callers on the server, hence a code outside the protocol's.
Error ErrorClientClosed() {
    return {0, "client closed"};
}

Disconnect DisconnectConnectionClosed() {
    return {3000, "connection closed"};
}
Disconnect DisconnectShutdown() {
    return {3001, "shutdown"};
}
Disconnect DisconnectServerError() {
    return {3004, "internal server error"};
}
Disconnect DisconnectExpired() {
    return {3005, "connection expired"};
}
Disconnect DisconnectSlow() {
    return {3008, "slow"};
}
Disconnect DisconnectWriteError() {
    return {3009, "write error"};
}
Disconnect DisconnectForceReconnect() {
    return {3011, "force reconnect"};
}
Disconnect DisconnectNoPong() {
    return {3012, "no pong"};
}
// The lowest terminal code: Disconnect::Reconnect() is true for 3499 and false from 3500 to 3999.
Disconnect DisconnectInvalidToken() {
    return {3500, "invalid token"};
}
Disconnect DisconnectBadRequest() {
    return {3501, "bad request"};
}
Disconnect DisconnectForceNoReconnect() {
    return {3503, "force disconnect"};
}
// Lies outside both terminal ranges, so Reconnect() returns true for it.
Disconnect DisconnectMessageSizeLimit() {
    return {1009, "message size limit exceeded"};
}
// First code of the second terminal range, 4500 to 4999, so Reconnect() returns false.
Disconnect DisconnectPublishRateExceeded() {
    return {4500, "publish rate exceeded"};
}

}  // namespace realtime
