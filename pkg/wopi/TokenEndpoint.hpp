#pragma once
// POST /wopi/token: a participant's browser asks for the access token it hands
// the office editor. The body is {"key": the seat's join key, "fileId": the
// WOPI file id}; the reply {"access_token", "access_token_ttl"} (the expiry in
// Unix milliseconds, as WOPI clients take it). Only a connected participant
// of the meeting the file id names gets one, and only for one of that
// meeting's office documents; refusals are JSON {"error": word}.
#include <cstdint>
#include <string>

#include "lib/http/Handler.hpp"
#include "pkg/wopi/TokenSettings.hpp"

namespace wopi {

// The outcome of one request: the status and the JSON reply.
struct TokenReply {
    int status = 200;
    std::string json;
};

// Everything but the HTTP exchange; blocks on the store lock and the disk.
TokenReply issueTokenFor(const TokenSettings& settings, const std::string& body, int64_t nowMs);

http::HandlerPtr NewTokenEndpoint(TokenSettings settings);

}  // namespace wopi
