#pragma once
// When an outbound call is tried again, and how long to wait first. The
// decisions are plain functions so that they can be checked without a peer or
// a clock; RunWithRetries puts them together around any single attempt.
//
// Another attempt follows a failure of kind Connection (a time-out included)
// and a reply with status 429 or any 5xx except 501 (not implemented: asking
// again cannot help). Waits start at firstWait and double per retry up to
// maxWait; a Retry-After on 429 or 503 replaces the computed wait, though
// never beyond maxWait, so that a peer cannot hold the caller longer than the
// policy allows.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "lib/httpclient/Reply.hpp"

namespace httpclient {

struct RetryPolicy {
    int maxRetries = 4;  // attempts after the first
    std::chrono::milliseconds firstWait{1000};
    std::chrono::milliseconds maxWait{30000};
};

// Whether a reply with this status asks for another attempt.
bool RetryableStatus(long code);

// Whether a call that failed this way is worth another attempt.
bool RetryableFailure(const Failure& failure);

// The wait a Retry-After value asks for: whole seconds ("120") or an HTTP date
// ("Wed, 21 Oct 2015 07:28:00 GMT", a past date meaning no wait). Nothing for
// anything else, negative numbers included.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

// The wait before retry number `retry` (1 for the first retry). `last` is the
// reply that asked for it, or null after a failure.
std::chrono::milliseconds WaitBefore(int retry, const RetryPolicy& policy, const Reply* last,
                                     std::chrono::system_clock::time_point now);

using Attempt = std::function<std::expected<Reply, Failure>()>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Runs `attempt` until it gives a reply that asks for nothing more, fails in a
// way that is not retried, or the policy's retries are used up (then a
// failure of kind GaveUp naming the last outcome). Waits through `sleep`.
std::expected<Reply, Failure> RunWithRetries(const Attempt& attempt, const RetryPolicy& policy,
                                             const Sleeper& sleep);

}  // namespace httpclient
