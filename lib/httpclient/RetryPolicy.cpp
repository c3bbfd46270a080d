/*
 * Decides whether a finished attempt is worth repeating and how long to pause before the next one.
 * RunWithRetries makes the attempt, sorts its outcome through RetryableStatus or RetryableFailure,
 * and asks WaitBefore for the pause, which prefers a peer's Retry-After, read by ParseRetryAfter,
 * to its own doubling. No state is kept between calls, and only RunWithRetries reads the clock;
 * the functions below it in the call chain are handed the time.
 */
#include "lib/httpclient/RetryPolicy.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <string>

namespace httpclient {

namespace {

using std::chrono::milliseconds;

// "Sun, 06 Nov 1994 08:49:37 GMT", the one date form HTTP senders must use.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text) {
    // strptime needs a terminated string, which a string_view does not promise.
    const std::string value(text);
    std::tm parts{};
    const char* end = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    // strptime may stop before the end of the text, so anything left after "GMT" is rejected here.
    if (end == nullptr || *end != '\0') return std::nullopt;
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    const std::time_t seconds = timegm(&parts);
    if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
    return std::chrono::system_clock::from_time_t(seconds);
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string outcomeText(const std::expected<Reply, Failure>& outcome) {
    if (outcome) return "status " + outcome->status;
    return outcome.error().message;
}

}  // namespace

bool RetryableStatus(long code) {
    return code == 429 || (code >= 500 && code <= 599 && code != 501);
}

bool RetryableFailure(const Failure& failure) {
    return failure.kind == Failure::Kind::Connection;
}

std::optional<milliseconds> ParseRetryAfter(std::string_view value,
                                            std::chrono::system_clock::time_point now) {
    value = trimmed(value);
    if (value.empty()) return std::nullopt;
    // A sign or a decimal point sends the value on to the date parser, which rejects it, so "-5"
    // and "1.5" both give nothing.
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Larger than a day is as good as forever; the caller caps it anyway.
        long long seconds = 0;
        const auto [end, error] =
            std::from_chars(value.data(), value.data() + value.size(), seconds);
        // from_chars leaves seconds at 0 when the number overflows, so without the range test a
        // huge value would mean no wait at all.
        if (error == std::errc::result_out_of_range || seconds > 86400)
            seconds = 86400;
        else if (error != std::errc() || end != value.data() + value.size())
            return std::nullopt;
        return std::chrono::seconds(seconds);
    }
    const auto date = parseHttpDate(value);
    if (!date) return std::nullopt;
    if (*date <= now) return milliseconds(0);
    return std::chrono::duration_cast<milliseconds>(*date - now);
}

milliseconds WaitBefore(int retry, const RetryPolicy& policy, const Reply* last,
                        std::chrono::system_clock::time_point now) {
    if (last != nullptr && (last->code == 429 || last->code == 503) && !last->retryAfter.empty()) {
        if (const auto asked = ParseRetryAfter(last->retryAfter, now))
            return std::min(*asked, policy.maxWait);
    }
    milliseconds wait = policy.firstWait;
    // With the default policy retries 1 to 5 wait 1, 2, 4, 8 and 16 s; retry 6 reaches 32 s and is
    // cut to 30 s. Stopping at maxWait also keeps a large retry number from overflowing the
    // doubling.
    for (int i = 1; i < retry && wait < policy.maxWait; ++i) wait *= 2;
    return std::min(wait, policy.maxWait);
}

std::expected<Reply, Failure> RunWithRetries(const Attempt& attempt, const RetryPolicy& policy,
                                             const Sleeper& sleep) {
    // A negative maxRetries still leaves one attempt; the default of 4 gives 5.
    const int attempts = std::max(0, policy.maxRetries) + 1;
    for (int made = 1;; ++made) {
        auto outcome = attempt();
        const bool again =
            outcome ? RetryableStatus(outcome->code) : RetryableFailure(outcome.error());
        if (!again) return outcome;
        // Tested before sleeping, so no wait follows the last attempt. A retryable reply, too,
        // reaches the caller as a GaveUp failure here, not as a Reply.
        if (made == attempts)
            return std::unexpected(
                Failure{Failure::Kind::GaveUp, "giving up after " + std::to_string(attempts) +
                                                   " attempt(s): " + outcomeText(outcome)});
        sleep(WaitBefore(made, policy, outcome ? &*outcome : nullptr,
                         std::chrono::system_clock::now()));
    }
}

}  // namespace httpclient
