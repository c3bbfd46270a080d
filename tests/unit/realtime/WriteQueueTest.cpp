#include <gtest/gtest.h>

#include "lib/realtime/WriteQueue.hpp"

namespace realtime {
namespace {

Frame frame(size_t size) { return std::make_shared<const std::string>(size, 'x'); }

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
    EXPECT_EQ(queue.Push(frame(40), wake), WriteStatus::ok);   // 100 behind the head
    EXPECT_EQ(queue.Push(frame(1), wake), WriteStatus::overflow);
    queue.Take();
    EXPECT_EQ(queue.Push(frame(1), wake), WriteStatus::ok);    // drained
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

}  // namespace
}  // namespace realtime
