// The failure counts behind Login throttling, on a clock of the test's own.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "pkg/webserver/FailureTracker.hpp"
#include "pkg/webserver/LoginThrottle.hpp"

namespace {

using namespace std::chrono_literals;
using webserver::FailureTracker;
using Time = FailureTracker::Clock::time_point;

const Time kStart = Time(std::chrono::hours(1000));

FailureTracker::Limits limits(std::size_t maxKeys = 100) {
    return {.freeFailures = 3,
            .firstRefusal = 5s,
            .longestRefusal = 60s,
            .forgetAfter = 600s,
            .maxKeys = maxKeys};
}

TEST(FailureTracker, RefusalsStartAfterTheFreeFailuresAndDoubleUpToTheLongest) {
    FailureTracker tracker(limits());
    Time now = kStart;
    for (int i = 0; i < 2; ++i) {
        tracker.Failed("alice", now);
        EXPECT_FALSE(tracker.Refused("alice", now)) << "failure " << i + 1;
    }
    // Each further failure comes as soon as the refusal before it has run out.
    const std::chrono::seconds expected[] = {5s, 10s, 20s, 40s, 60s, 60s};
    for (const auto refusal : expected) {
        tracker.Failed("alice", now);
        EXPECT_TRUE(tracker.Refused("alice", now + refusal - 1ms)) << refusal.count();
        EXPECT_FALSE(tracker.Refused("alice", now + refusal)) << refusal.count();
        now += refusal;
    }
    EXPECT_FALSE(tracker.Refused("bob", now)) << "other keys are not touched";
}

TEST(FailureTracker, SuccessAndTimeForgetAKey) {
    FailureTracker tracker(limits());
    for (int i = 0; i < 3; ++i) tracker.Failed("alice", kStart);
    ASSERT_TRUE(tracker.Refused("alice", kStart));
    tracker.Forget("alice");
    EXPECT_FALSE(tracker.Refused("alice", kStart));
    tracker.Failed("alice", kStart);
    EXPECT_FALSE(tracker.Refused("alice", kStart)) << "the count starts again";

    // Failures are remembered for a while; long after the last one a key
    // starts again from nothing.
    for (int i = 0; i < 2; ++i) tracker.Failed("bob", kStart);
    tracker.Failed("bob", kStart + 599s);
    EXPECT_TRUE(tracker.Refused("bob", kStart + 599s));
    for (int i = 0; i < 2; ++i) tracker.Failed("carol", kStart);
    tracker.Failed("carol", kStart + 600s);
    EXPECT_FALSE(tracker.Refused("carol", kStart + 600s));
}

TEST(FailureTracker, TheTableStaysWithinItsSize) {
    FailureTracker tracker(limits(3));
    for (int i = 0; i < 3; ++i) tracker.Failed("old", kStart);
    ASSERT_TRUE(tracker.Refused("old", kStart));
    for (int i = 0; i < 1000; ++i) tracker.Failed("name-" + std::to_string(i), kStart + 1s);
    EXPECT_EQ(tracker.Size(), 3u);
    EXPECT_FALSE(tracker.Refused("old", kStart + 1s)) << "the oldest key made room";
    for (int i = 0; i < 3; ++i) tracker.Failed("name-999", kStart + 1s);
    EXPECT_TRUE(tracker.Refused("name-999", kStart + 1s)) << "the newest keys are kept";

    // Keys are cut: a megabyte of name costs no more than its first bytes.
    const std::string base(FailureTracker::kKeyLength, 'k');
    for (int i = 0; i < 3; ++i) tracker.Failed(base + std::string(1 << 20, char('a' + i)), kStart);
    EXPECT_TRUE(tracker.Refused(base, kStart));
}

TEST(LoginThrottle, UserNamesAndAddressesAreCountedApart) {
    webserver::LoginThrottle throttle(limits(), {.freeFailures = 5, .firstRefusal = 5s});
    // Failures of many names from one address refuse that address only.
    for (int i = 0; i < 5; ++i) throttle.Failed("guess-" + std::to_string(i), "10.0.0.1", kStart);
    EXPECT_TRUE(throttle.Refuses("alice", "10.0.0.1", kStart));
    EXPECT_FALSE(throttle.Refuses("alice", "10.0.0.2", kStart));
    EXPECT_FALSE(throttle.Refuses("alice", "", kStart));
    // Failures of one name from many addresses refuse that name everywhere.
    for (int i = 0; i < 3; ++i) throttle.Failed("bob", "10.0.1." + std::to_string(i), kStart);
    EXPECT_TRUE(throttle.Refuses("bob", "10.0.0.2", kStart));
    EXPECT_TRUE(throttle.Refuses("bob", "", kStart));
    throttle.Succeeded("bob");
    EXPECT_FALSE(throttle.Refuses("bob", "10.0.0.2", kStart));
}

}  // namespace
