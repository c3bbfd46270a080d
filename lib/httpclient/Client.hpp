#pragma once
// The one client for calls the server makes to outside services (the
// whiteboard optimizer, ...), over libcurl. Calls block the calling thread
// until the reply is read or the time limit passes: make them from a worker
// or a meeting's dispatcher, never from a network thread.
//
// Every call is bounded: a peer that accepts and never answers, or answers
// too slowly, ends the call with an error after Options::timeLimit, and a
// reply larger than Options::maxReplyBytes is cut off with an error. Errors
// are values; a reply with any status is a success of the call.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

namespace httpclient {

struct Options {
    // The whole call: connecting, sending, waiting and reading the reply.
    std::chrono::milliseconds timeLimit{30000};
    size_t maxReplyBytes = size_t{256} << 20;
};

struct Reply {
    long code = 0;
    // The status line after the protocol version, e.g. "200 OK".
    std::string status;
    std::string body;
};

class Client {
  public:
    explicit Client(Options options = {}) : options_(options) {}

    // POST with the body as is. An empty contentType sends no Content-Type header.
    std::expected<Reply, std::string> Post(const std::string& url, const std::string& body,
                                           const std::string& contentType = "") const;

    const Options& options() const { return options_; }

  private:
    Options options_;
};

}  // namespace httpclient
