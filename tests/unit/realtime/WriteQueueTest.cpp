#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lib/realtime/WriteQueue.hpp"

namespace realtime {
namespace {

Frame frame(size_t size) {
    return std::make_shared<const std::string>(size, 'x');
}

TEST(WriteQueue, WakesASleepingWriterOnce) {
    WriteQueue queue(1000);
    bool wake = true;
    EXPECT_TRUE(queue.Take().frames.empty());  // nothing: the writer goes to sleep
    EXPECT_EQ(queue.Push(frame(10), wake), WriteStatus::ok);
    EXPECT_TRUE(wake);
    EXPECT_EQ(queue.Push(frame(10), wake), WriteStatus::ok);
    EXPECT_FALSE(wake);  // already woken
    auto batch = queue.Take();
    EXPECT_EQ(batch.frames.size(), 2u);
    EXPECT_EQ(batch.bytes, 20u);
}

TEST(WriteQueue, OnlyABacklogBehindTheHeadOverflows) {
    WriteQueue queue(100);
    bool wake = false;
    EXPECT_EQ(queue.Push(frame(500), wake), WriteStatus::ok);  // one large frame is fine
    EXPECT_EQ(queue.Push(frame(60), wake), WriteStatus::ok);
    EXPECT_EQ(queue.Push(frame(40), wake), WriteStatus::ok);  // 100 behind the head
    EXPECT_EQ(queue.Push(frame(1), wake), WriteStatus::overflow);
    queue.Take();
    EXPECT_EQ(queue.Push(frame(1), wake), WriteStatus::ok);  // drained
}

TEST(WriteQueue, CloseAfterQueuedFramesOrAtOnce) {
    WriteQueue flushing(1000);
    bool wake = false;
    flushing.Push(frame(5), wake);
    EXPECT_TRUE(flushing.RequestClose({3503, "force disconnect"}, true, wake));
    EXPECT_FALSE(flushing.RequestClose({3001, "shutdown"}, true, wake));  // the first reason stands
    EXPECT_EQ(flushing.Push(frame(5), wake), WriteStatus::closed);
    auto batch = flushing.Take();
    EXPECT_EQ(batch.frames.size(), 1u);
    ASSERT_TRUE(batch.close);
    EXPECT_EQ(batch.close->code, 3503u);
    EXPECT_FALSE(flushing.Take().close);  // handed out once

    WriteQueue dropping(1000);
    dropping.Push(frame(5), wake);
    dropping.RequestClose({3008, "slow"}, false, wake);
    auto dropped = dropping.Take();
    EXPECT_TRUE(dropped.frames.empty());
    EXPECT_TRUE(dropped.close);
}

TEST(WriteQueue, CountsBytesPushedAndTakenButNotRefused) {
    WriteQueue queue(100);
    bool wake = false;
    queue.Push(frame(30), wake);
    const uint64_t firstEnds = queue.Pushed();
    queue.Push(frame(20), wake);
    queue.Push(frame(90), wake);  // refused: too much behind the head
    EXPECT_EQ(firstEnds, 30u);
    EXPECT_EQ(queue.Pushed(), 50u);
    EXPECT_LT(queue.Taken(), firstEnds);
    queue.Take();
    EXPECT_EQ(queue.Taken(), 50u);
    queue.Push(frame(7), wake);
    EXPECT_EQ(queue.Pushed(), 57u);
    EXPECT_EQ(queue.Taken(), 50u);  // waiting, not yet taken
}

TEST(WriteQueue, StoppedQueueRefusesFrames) {
    WriteQueue queue(1000);
    bool wake = false;
    queue.Stop();
    EXPECT_EQ(queue.Push(frame(1), wake), WriteStatus::closed);
    EXPECT_TRUE(queue.Closing());
}

// The writer role goes to one party at a time: the sleeping writer's waker,
// or a direct write; whatever arrives during a direct write wakes the writer
// when it ends.
TEST(WriteQueue, DirectWriteHoldsTheWriterRoleUntilItEnds) {
    WriteQueue queue(1000);
    bool wake = false;
    WriteStatus status;
    EXPECT_FALSE(queue.PushOrClaim(frame(5), status, wake));  // the writer is awake: queued
    EXPECT_FALSE(wake);
    queue.Take();
    queue.Take();  // asleep
    EXPECT_TRUE(queue.PushOrClaim(frame(5), status, wake));
    EXPECT_EQ(status, WriteStatus::ok);
    EXPECT_EQ(queue.Pushed(), 10u);
    EXPECT_EQ(queue.Taken(), 10u);  // a direct frame counts as taken at once
    EXPECT_FALSE(queue.PushOrClaim(frame(5), status, wake));  // a direct write is under way: queued
    EXPECT_FALSE(wake);                                       // and nobody is woken twice
    EXPECT_TRUE(queue.EndDirect(false));                      // so its end wakes the writer
    EXPECT_EQ(queue.Take().frames.size(), 1u);
    queue.Take();

    EXPECT_TRUE(queue.PushOrClaim(frame(5), status, wake));
    EXPECT_FALSE(queue.EndDirect(false));  // nothing else: the writer sleeps again
    EXPECT_TRUE(queue.PushOrClaim(frame(5), status, wake));
    EXPECT_TRUE(queue.EndDirect(true));  // the socket took part of it: the writer finishes
    queue.Take();

    for (const bool close : {false, true}) {
        EXPECT_TRUE(queue.PushOrClaim(frame(5), status, wake));
        if (close)
            queue.RequestClose({3000, "x"}, true, wake);
        else
            queue.Nudge(wake);
        EXPECT_FALSE(wake);
        EXPECT_TRUE(queue.EndDirect(false)) << close;
        queue.Take();
    }
    EXPECT_FALSE(queue.PushOrClaim(frame(5), status, wake));  // closing: no direct write
    EXPECT_EQ(status, WriteStatus::closed);
}

TEST(WriteQueue, NudgeWakesOnlyASleepingWriter) {
    WriteQueue queue(1000);
    bool wake = false;
    queue.Take();
    queue.Nudge(wake);
    EXPECT_TRUE(wake);
    queue.Nudge(wake);
    EXPECT_FALSE(wake);
    EXPECT_TRUE(queue.Take().frames.empty());  // nothing queued; the writer sleeps again
    queue.Nudge(wake);
    EXPECT_TRUE(wake);
}

TEST(WriteQueue, StopWaitsForTheDirectWriteInProgress) {
    WriteQueue queue(1000);
    bool wake = false;
    WriteStatus status;
    queue.Take();
    ASSERT_TRUE(queue.PushOrClaim(frame(5), status, wake));
    std::atomic<bool> stopped = false;
    std::thread stopper([&] {
        queue.Stop();
        stopped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(stopped);  // the socket may still be in use
    EXPECT_FALSE(queue.EndDirect(false));
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(queue.PushOrClaim(frame(5), status, wake));
    EXPECT_EQ(status, WriteStatus::closed);
}

}  // namespace
}  // namespace realtime
