// Delayed background tasks: one runs when due, one whose wait is cancelled
// never runs and holds neither the pool's idle wait nor its shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "pkg/meeting/Background.hpp"

namespace {

using namespace std::chrono_literals;

TEST(BackgroundPool, ADelayedTaskRunsWhenDueAndACancelledOneNever) {
    std::atomic<int> ran{0}, cancelledRan{0};
    const auto start = std::chrono::steady_clock::now();
    {
        meeting::BackgroundPool pool(2);
        pool.GoAfter(20ms, [&] { ++ran; });
        const auto cancel = pool.GoAfter(std::chrono::hours(1), [&] { ++cancelledRan; });
        cancel();
        cancel();  // a second call does nothing
        pool.WaitIdle();
        EXPECT_EQ(ran, 1);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
        const auto late = pool.GoAfter(1ms, [&] { ++ran; });
        pool.WaitIdle();
        late();  // after the task ran: nothing to drop
    }
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(cancelledRan, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}

}  // namespace
