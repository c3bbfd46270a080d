#pragma once
// What one outbound call produces: a reply with its status, or the reason
// there is none.
#include <string>

namespace httpclient {

struct Reply {
    Reply() = default;
    Reply(long code, std::string status, std::string body, std::string retryAfter = {})
        : code(code),
          status(std::move(status)),
          body(std::move(body)),
          retryAfter(std::move(retryAfter)) {}

    long code = 0;
    // The status line after the protocol version, e.g. "200 OK".
    std::string status;
    std::string body;
    // The Retry-After header of the reply, as sent (empty without one).
    std::string retryAfter;
};

struct Failure {
    enum class Kind {
        // No reply came: refused, reset, timed out, name not found. Another
        // attempt may succeed.
        Connection,
        // Another attempt would fail the same way: an address or scheme the
        // client does not take, a certificate that fails verification, too
        // many redirects.
        Refused,
        // The status line came, the body could not be read whole (cut off,
        // timed out while reading, larger than the limit).
        Body,
        // Every attempt the retry policy allows was made; the last one failed
        // or answered with a status that asks for another attempt.
        GaveUp,
    };
    Kind kind = Kind::Connection;
    std::string message;
};

}  // namespace httpclient
