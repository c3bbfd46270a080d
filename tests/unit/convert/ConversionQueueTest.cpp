/*
 * Checks the limits and the shutdown of the conversion queue with jobs that block until told to go
 * on. A shared gate counts the jobs running and finished, so a test can wait for an exact state
 * before its next step instead of guessing with sleeps. In each test the gate is declared outside
 * the queue's scope, because jobs point to it until the queue is destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/convert/ConversionQueue.hpp"

namespace {

using namespace std::chrono_literals;

// Jobs that wait until released, counting how many run at once.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int running = 0;
    int most = 0;
    int finished = 0;
    std::function<void()> job() {
        return [this] {
            std::unique_lock lock(mutex);
            // Updated under the lock on entry, so most holds the highest number of jobs ever
            // inside at once.
            most = std::max(most, ++running);
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
            --running;
            ++finished;
            changed.notify_all();
        };
    }
    // The condition is evaluated with the mutex held, so callers may read the counters in it. The
    // time limit turns a hang into a failure.
    void waitFor(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, done));
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST(ConversionQueue, RunsAtMostItsWorkersAtOnceAndRefusesBeyondItsBound) {
    Gate gate;
    {
        convert::ConversionQueue queue(2, 3);
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(queue.post(gate.job()));
        // Both jobs must have left the waiting line first, or they would take up places among the
        // three.
        gate.waitFor([&] { return gate.running == 2; });
        // Two run; three may wait; the sixth is refused.
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.post(gate.job()));
        EXPECT_FALSE(queue.post(gate.job()));
        // Gives a surplus worker, if there were one, time to start a third job and raise most.
        std::this_thread::sleep_for(50ms);
        gate.release();
        gate.waitFor([&] { return gate.finished == 5; });
        EXPECT_EQ(gate.most, 2);
        // The gate stays open, so this job ends at once; it shows that the queue accepts work
        // again after refusing some.
        EXPECT_TRUE(queue.post(gate.job()));
        gate.waitFor([&] { return gate.finished == 6; });
    }
}

TEST(ConversionQueue, StoppingDropsWaitingJobsAndFinishesRunningOnes) {
    Gate gate;
    std::atomic<int> dropped{0};
    {
        convert::ConversionQueue queue(1, 10);
        ASSERT_TRUE(queue.post(gate.job()));
        gate.waitFor([&] { return gate.running == 1; });
        for (int i = 0; i < 3; ++i) queue.post([&dropped] { ++dropped; });
        // The release has to come from another thread, since this one blocks in the queue's
        // destructor.
        std::thread releaser([&gate] {
            std::this_thread::sleep_for(100ms);
            gate.release();
        });
        // The destructor waits for the running job only.
        releaser.detach();
    }
    EXPECT_EQ(gate.finished, 1);
    // The counter rises when a waiting job runs, so zero means that none of the three did.
    EXPECT_EQ(dropped, 0);
}

}  // namespace
