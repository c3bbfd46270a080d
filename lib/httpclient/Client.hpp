#pragma once
// The one client for calls the server makes to outside services (the
// whiteboard optimizer, the recording and desktop streaming services, ...),
// over libcurl. Calls block the calling thread until the reply is read or the
// time limit passes: make them from a worker or a meeting's dispatcher, never
// from a network thread.
//
// Every attempt is bounded: a peer that accepts and never answers, or answers
// too slowly, ends the attempt with an error after Options::timeLimit, and a
// reply larger than Options::maxReplyBytes is cut off with an error. Errors
// are values; a reply with any status is a success of the call. Post makes
// one attempt; PostWithRetries follows a RetryPolicy (RetryPolicy.hpp), each
// of its attempts bounded alike.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "lib/httpclient/Reply.hpp"
#include "lib/httpclient/RetryPolicy.hpp"

namespace httpclient {

struct Options {
    // One attempt: connecting, sending, waiting and reading the reply.
    std::chrono::milliseconds timeLimit{30000};
    size_t maxReplyBytes = size_t{256} << 20;
};

class Client {
  public:
    explicit Client(Options options = {}) : options_(options) {}

    // POST with the body as is. An empty contentType sends no Content-Type header.
    std::expected<Reply, std::string> Post(const std::string& url, const std::string& body,
                                           const std::string& contentType = "") const;

    // POST as above, tried again as the policy says (the waits sleep the
    // calling thread). A failure says why there is no reply to use.
    std::expected<Reply, Failure> PostWithRetries(const std::string& url, const std::string& body,
                                                  const std::string& contentType,
                                                  const RetryPolicy& policy = {}) const;

    const Options& options() const { return options_; }

  private:
    std::expected<Reply, Failure> attempt(const std::string& url, const std::string& body,
                                          const std::string& contentType) const;

    Options options_;
};

}  // namespace httpclient
