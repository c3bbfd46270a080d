// The retry decisions on their own: which outcomes are tried again, how long
// to wait first, and the whole loop over a scripted peer with a recording
// sleeper instead of a clock.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "lib/httpclient/RetryPolicy.hpp"

namespace {

using httpclient::Failure;
using httpclient::Reply;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Outcome = std::expected<Reply, Failure>;
using Kind = Failure::Kind;

// 2015-10-21 07:28:00 UTC.
const auto kNow = std::chrono::system_clock::from_time_t(1445412480);

TEST(RetryPolicy, StatusesThatAskForAnotherAttempt) {
    // Besides 429, the retried codes lie between 500 and 599, with 501 as the exception. The
    // neighbours 428, 430, 499 and 600 pin the edges of the ranges.
    const std::vector<std::pair<long, bool>> cases = {
        {200, false}, {201, false}, {204, false}, {301, false}, {400, false},
        {404, false}, {408, false}, {428, false}, {429, true},  {430, false},
        {499, false}, {500, true},  {501, false}, {502, true},  {503, true},
        {504, true},  {505, true},  {599, true},  {600, false}, {0, false},
    };
    for (const auto& [code, retry] : cases)
        EXPECT_EQ(httpclient::RetryableStatus(code), retry) << code;
}

TEST(RetryPolicy, OnlyAMissingReplyIsTriedAgain) {
    // GaveUp is the loop's own verdict, so it must not count as a reason to start again.
    const std::vector<std::pair<Kind, bool>> cases = {{Kind::Connection, true},
                                                      {Kind::Refused, false},
                                                      {Kind::Body, false},
                                                      {Kind::GaveUp, false}};
    for (const auto& [kind, retry] : cases)
        EXPECT_EQ(httpclient::RetryableFailure(Failure{kind, "x"}), retry)
            << static_cast<int>(kind);
}

TEST(RetryPolicy, WaitsDoubleFromOneSecondUpToThirtySeconds) {
    const httpclient::RetryPolicy policy;
    std::vector<long long> waits;
    // Retries are numbered from 1, and the wait is the first wait doubled retry - 1 times, then
    // capped. Retry 5 gives 1000 * 16 = 16000 ms; retry 6 would give 32000 and is cut to 30000.
    // The null reply means there is no Retry-After to consider.
    for (int retry = 1; retry <= 8; ++retry)
        waits.push_back(httpclient::WaitBefore(retry, policy, nullptr, kNow).count());
    EXPECT_EQ(waits, (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));

    const httpclient::RetryPolicy quick{
        .maxRetries = 4, .firstWait = milliseconds(10), .maxWait = milliseconds(25)};
    EXPECT_EQ(httpclient::WaitBefore(1, quick, nullptr, kNow), milliseconds(10));
    EXPECT_EQ(httpclient::WaitBefore(2, quick, nullptr, kNow), milliseconds(20));
    // Doubling gives 10, 20, 40, and the cap cuts the third to 25, so a cap need not be a multiple
    // of the first wait.
    EXPECT_EQ(httpclient::WaitBefore(3, quick, nullptr, kNow), milliseconds(25));
    // Far past the cap the doubling does not overflow.
    EXPECT_EQ(httpclient::WaitBefore(200, policy, nullptr, kNow), seconds(30));
}

TEST(RetryPolicy, RetryAfterValues) {
    struct Case {
        const char* value;
        std::optional<milliseconds> wait;
    };
    // A value is either whole seconds, with spaces around it allowed, or an HTTP date measured
    // against kNow. 07:29:30 is 90 s after 07:28:00, and a date already past gives 0, not a
    // negative wait. A number too large to hold is cut to 86400 s, one day. Signs, fractions,
    // units and dates that do not end in GMT give no value, which is different from a wait of 0.
    const Case cases[] = {
        {"3", seconds(3)},
        {" 7 ", seconds(7)},
        {"0", milliseconds(0)},
        {"99999999999999999999999", seconds(86400)},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"3s", std::nullopt},
        {"", std::nullopt},
        {"soon", std::nullopt},
        {"Wed, 21 Oct 2015 07:29:30 GMT", seconds(90)},
        {"Wed, 21 Oct 2015 07:00:00 GMT", milliseconds(0)},
        {"Wed, 21 Oct 2015 07:29:30 UTC", std::nullopt},
        {"2015-10-21T07:29:30Z", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(httpclient::ParseRetryAfter(c.value, kNow), c.wait) << c.value;
}

TEST(RetryPolicy, RetryAfterIsHonouredOn429And503OnlyAndNeverBeyondTheCap) {
    const httpclient::RetryPolicy policy;
    struct Case {
        long code;
        const char* retryAfter;
        milliseconds wait;  // before the third retry, where the backoff alone gives 4 s
    };
    // The header replaces the backoff, whether it is shorter (2 s) or longer (10 s), but 600 s is
    // cut to the policy's 30 s. An unreadable or empty value falls back to the 4 s backoff, while
    // "0" is a real value and means no wait.
    const Case cases[] = {
        {429, "2", seconds(2)}, {503, "10", seconds(10)}, {503, "600", seconds(30)},
        {500, "2", seconds(4)}, {502, "2", seconds(4)},   {503, "later", seconds(4)},
        {503, "", seconds(4)},  {429, "0", seconds(0)},
    };
    for (const auto& c : cases) {
        // The fields are filled by position: code, status, body, retryAfter.
        const Reply reply{c.code, "x", "", c.retryAfter};
        EXPECT_EQ(httpclient::WaitBefore(3, policy, &reply, kNow), c.wait)
            << c.code << " " << c.retryAfter;
    }
}

// Plays `script` one outcome per attempt; records the waits asked for.
struct Scripted {
    explicit Scripted(std::deque<Outcome> outcomes) : script(std::move(outcomes)) {}

    std::deque<Outcome> script;
    int attempts = 0;
    std::vector<long long> waits;

    Outcome run(const httpclient::RetryPolicy& policy = {}) {
        return httpclient::RunWithRetries(
            [this] {
                ++attempts;
                // front() on an empty deque is undefined, so a script needs at least as many
                // outcomes as the loop will make attempts. Five are enough for the default policy,
                // which gives up after the fifth.
                Outcome next = script.front();
                script.pop_front();
                return next;
            },
            policy, [this](milliseconds wait) { waits.push_back(wait.count()); });
    }
};

Outcome status(long code, std::string retryAfter = "") {
    // The body carries the code, so a test can tell which of the scripted replies came back.
    return Reply{code, std::to_string(code) + " X", "body" + std::to_string(code),
                 std::move(retryAfter)};
}
Outcome failure(Kind kind) {
    return std::unexpected(Failure{kind, "connection refused"});
}

TEST(RetryPolicy, TheLoopOverScriptedOutcomes) {
    struct Case {
        const char* name;
        std::deque<Outcome> script;
        int attempts;
        std::vector<long long> waits;
        // The end: a reply with this code, or (code 0) a failure of this kind.
        long code;
        // Read just when code is 0; rows that end in a reply leave it at the default.
        Kind kind = Kind::GaveUp;
    };
    // Where the loop gives up there is one wait fewer than attempts, because nothing is waited for
    // after the last one. In the last row the header sets the first wait to 5000, and the 500 then
    // waits 2000, not 1000: a wait taken from Retry-After still counts as a retry in the doubling.
    const Case cases[] = {
        {"three 503 then 200",
         {status(503), status(503), status(503), status(200)},
         4,
         {1000, 2000, 4000},
         200},
        {"503 every time",
         {status(503), status(503), status(503), status(503), status(503)},
         5,
         {1000, 2000, 4000, 8000},
         0,
         Kind::GaveUp},
        {"404 at once", {status(404)}, 1, {}, 404},
        {"501 at once", {status(501)}, 1, {}, 501},
        {"refused twice, then 200",
         {failure(Kind::Connection), failure(Kind::Connection), status(200)},
         3,
         {1000, 2000},
         200},
        {"never connects",
         {failure(Kind::Connection), failure(Kind::Connection), failure(Kind::Connection),
          failure(Kind::Connection), failure(Kind::Connection)},
         5,
         {1000, 2000, 4000, 8000},
         0,
         Kind::GaveUp},
        {"bad scheme", {failure(Kind::Refused)}, 1, {}, 0, Kind::Refused},
        {"body cut off", {failure(Kind::Body)}, 1, {}, 0, Kind::Body},
        {"429 with Retry-After, then 200", {status(429, "3"), status(200)}, 2, {3000}, 200},
        {"503 with Retry-After, then 500, then 200",
         {status(503, "5"), status(500), status(200)},
         3,
         {5000, 2000},
         200},
    };
    for (const auto& c : cases) {
        // The script is copied because run() consumes it and the table is const.
        Scripted peer{c.script};
        const Outcome end = peer.run();
        EXPECT_EQ(peer.attempts, c.attempts) << c.name;
        EXPECT_EQ(peer.waits, c.waits) << c.name;
        if (c.code != 0) {
            ASSERT_TRUE(end) << c.name << ": " << end.error().message;
            EXPECT_EQ(end->code, c.code) << c.name;
            EXPECT_EQ(end->body, "body" + std::to_string(c.code)) << c.name;
        } else {
            ASSERT_FALSE(end) << c.name;
            EXPECT_EQ(end.error().kind, c.kind) << c.name;
        }
    }
}

TEST(RetryPolicy, GivingUpNamesTheAttemptsAndTheLastOutcome) {
    // The inner braces build the deque, the outer ones the Scripted. The two statuses differ so
    // that the message shows which is quoted: the last, 502.
    Scripted statuses{{status(503), status(502)}};
    auto end = statuses.run({.maxRetries = 1});
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message, "giving up after 2 attempt(s): status 502 X");

    Scripted failures{{failure(Kind::Connection)}};
    // Zero retries still means one attempt, and its failure is still reported as giving up, with
    // no wait recorded.
    end = failures.run({.maxRetries = 0});
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message, "giving up after 1 attempt(s): connection refused");
    EXPECT_TRUE(failures.waits.empty());
}

}  // namespace
