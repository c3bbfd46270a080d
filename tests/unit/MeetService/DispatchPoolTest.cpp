#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "pkg/MeetService/DispatchPool.hpp"

namespace {

using namespace std::chrono_literals;

TEST(DispatchPoolTest, TasksRunAndAWaitingTaskDoesNotHoldTheQueue) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> second;
    {
        MeetService::DispatchPool pool(1);
        EXPECT_EQ(pool.Workers(), 1u);
        pool.Post([released] { released.wait(); });  // a handler waiting for an outside service
        pool.Post([&] { second.set_value(); });
        // The one worker waits, so another is started for the queued task.
        EXPECT_EQ(second.get_future().wait_for(5s), std::future_status::ready);
        EXPECT_EQ(pool.Workers(), 2u);
        release.set_value();
    }  // the destructor waits for both workers
}

TEST(DispatchPoolTest, BusyWorkersThatKeepTakingTasksGetNoHelp) {
    MeetService::DispatchPool pool(1);
    std::atomic<int> done{0};
    // A long queue of short tasks: the worker takes one after another, which is progress, not a
    // stall.
    for (int i = 0; i < 200; ++i)
        pool.Post([&] {
            std::this_thread::sleep_for(1ms);
            ++done;
        });
    while (done.load() < 200) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(pool.Workers(), 1u);
}

}  // namespace
