#pragma once
// Error replies in the form of Janus's own API, so that an unmodified Janus
// client reports a refusal by the admission exactly as one by the engine.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace janus {

// The codes of Janus's API that the admission answers with.
enum ErrorCode : int {
    kUnauthorized = 403,
    kUnauthorizedPlugin = 405,
    kTooManyRequests = 429,
    kUnknownRequest = 453,
    kInvalidJson = 454,
    kInvalidJsonObject = 455,
    kMissingMandatoryElement = 456,
    kSessionNotFound = 458,
    kHandleNotFound = 459,
    kJsepInvalidSdp = 465,
    kInvalidElementType = 467,
    kEngineUnavailable = 490,
};

// {"janus":"error","transaction":...,"session_id":...,"error":{"code":...,"reason":...}};
// the transaction and the session are left out when the request had none.
std::string ErrorReply(std::string_view transaction, std::optional<uint64_t> sessionId, int code,
                       std::string_view reason);

}  // namespace janus
