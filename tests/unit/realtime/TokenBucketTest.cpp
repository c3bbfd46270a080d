// The per-connection rate limit: a burst at once, then the rate, never more
// than a full bucket however long the pause.
#include <gtest/gtest.h>

#include "lib/realtime/TokenBucket.hpp"

namespace realtime {
namespace {

using namespace std::chrono_literals;
using Clock = TokenBucket::Clock;

// How many of `count` takes, `gap` apart, a bucket allows.
int allowed(RateLimit limit, int count, Clock::duration gap,
            Clock::time_point start = Clock::now()) {
    TokenBucket bucket(limit);
    int taken = 0;
    for (int i = 0; i < count; ++i) taken += bucket.Take(start + gap * i);
    return taken;
}

TEST(TokenBucket, AllowsTheBurstThenTheRate) {
    const struct {
        const char* what;
        RateLimit limit;
        int count;
        Clock::duration gap;
        int expected;
    } cases[] = {
        {"no limit", {}, 1000, 0s, 1000},
        {"a burst at once", {10, 5}, 20, 0s, 5},
        {"at the rate, for ever", {10, 5}, 200, 100ms, 200},
        {"twice the rate: the burst and the half refilled", {10, 5}, 100, 50ms, 5 + 49},
        {"a burst below one still lets one through", {1, 0}, 3, 0s, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(allowed(c.limit, c.count, c.gap), c.expected) << c.what;
}

TEST(TokenBucket, APauseRefillsNoMoreThanAFullBucket) {
    TokenBucket bucket({10, 5});
    const auto start = Clock::now();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(bucket.Take(start));
    EXPECT_FALSE(bucket.Take(start));
    const auto later = start + 1h;
    int taken = 0;
    for (int i = 0; i < 20; ++i) taken += bucket.Take(later);
    EXPECT_EQ(taken, 5);
    // A clock read out of order takes nothing back.
    EXPECT_FALSE(bucket.Take(later - 1s));
}

}  // namespace
}  // namespace realtime
