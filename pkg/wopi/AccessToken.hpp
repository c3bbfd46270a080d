#pragma once
// WOPI access tokens: what the server issues a participant for one office
// document, and what the office server hands back on every WOPI request. A
// token binds the meeting, the document and the seat to an expiry under an
// HMAC-SHA256 of the server's token key, so nobody but the server can make
// one, and one document's token opens no other.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/wopi/FileId.hpp"

namespace wopi {

struct TokenGrant {
    int32_t meetId = 0;
    std::string fileName;   // the stored file name of file id "M_N"
    std::string seatId;     // the participant id of the holder
    std::string name;       // the holder's name when issued
    bool canWrite = false;  // the holder's office permission when issued
    int64_t expiresMs = 0;  // Unix time in milliseconds
};

enum class TokenRefusal {
    malformed,  // not a token of this server's form
    forged,     // its signature does not match its contents
    expired,
    otherFile,  // genuine, but for another document or meeting
};

const char* refusalText(TokenRefusal refusal);

// The token of `grant`, URL-safe: base64url of the claims, ".", base64url of
// their HMAC under `key`.
std::string issueToken(std::string_view key, const TokenGrant& grant);

// The grant of `token` when it is genuine under `key`, names `file`, and has
// not expired at `nowMs`. The signature is compared in constant time and
// checked before anything in the token is read.
std::expected<TokenGrant, TokenRefusal> verifyToken(std::string_view key, std::string_view token,
                                                    const FileRef& file, int64_t nowMs);

}  // namespace wopi
