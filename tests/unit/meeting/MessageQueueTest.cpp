/*
 * Checks the bounded queue that hands client messages to one consumer, first as a meeting holds it
 * and then on small queues of its own. The consumer either blocks in Take or works in turns, begun
 * by a waker and drained with TryTake. ConsumerStarted has to come before the consumer's work and
 * ConsumerEnded after it, because Stop waits for a registered consumer to take its signal and
 * returns at once when there is none. Close discards what is queued and refuses later puts.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/logger/LogCapture.hpp"
#include "pkg/meeting/Meeting.hpp"
#include "tests/unit/meeting/Fakes.hpp"

namespace {

using namespace std::chrono_literals;
using Kind = meeting::MessageQueue::Taken::Kind;

// The number travels as the user id of a raised hand, so a test can read back which message it
// took and in what order.
meeting::ClientMessage numbered(int n) {
    meeting::ClientMessage message;
    message.Request = std::make_shared<main::MessageRequest>();
    message.Request->mutable_raise_hand()->set_user_id(std::to_string(n));
    return message;
}

TEST(MessageQueueTest, The11001stMessageIsDroppedWithTheLogLineAndTheRestKeepTheirOrder) {
    auto meet = fakes::makeMeeting(12);
    logger::LogCapture log;
    // Nothing drains the queue here, so messages 0 to 10999 fill it and number 11000, the newest,
    // is the one refused.
    for (int i = 0; i < 11001; ++i) meet->AddMessageTo(numbered(i));
    EXPECT_EQ(meet->BroadcastCH.Size(), 11000u);
    EXPECT_TRUE(log.contains("error in add message to meet ............... :  12"));

    for (int i = 0; i < 11000; ++i) {
        auto taken = meet->BroadcastCH.Take();
        ASSERT_EQ(taken.kind, Kind::message);
        ASSERT_EQ(taken.message.Request->raise_hand().user_id(), std::to_string(i));
    }
    EXPECT_EQ(meet->BroadcastCH.Size(), 0u);
}

TEST(MessageQueueTest, StopWaitsUntilTheConsumerHasTakenIt) {
    meeting::MessageQueue queue(4);
    queue.ConsumerStarted();
    std::promise<void> consumerTookStop;
    std::thread consumer([&] {
        std::this_thread::sleep_for(100ms);  // busy with a message
        auto taken = queue.Take();
        EXPECT_EQ(taken.kind, Kind::stop);
        consumerTookStop.set_value();
        queue.ConsumerEnded();
    });
    const auto start = std::chrono::steady_clock::now();
    queue.Stop();
    // The clock is read after the thread was started, so part of its 100 ms sleep may already be
    // over; 90 ms leaves room for that.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    EXPECT_EQ(consumerTookStop.get_future().wait_for(0s), std::future_status::ready);
    consumer.join();
}

TEST(MessageQueueTest, StopWithoutConsumerReturnsAndCloseRefusesAndDiscards) {
    meeting::MessageQueue queue(4);
    ASSERT_EQ(queue.TryPut(numbered(1)), meeting::MessageQueue::PutResult::ok);
    queue.Stop();  // no consumer: returns at once
    queue.Close();
    EXPECT_EQ(queue.Size(), 0u);
    EXPECT_EQ(queue.TryPut(numbered(2)), meeting::MessageQueue::PutResult::closed);
    EXPECT_EQ(queue.Take().kind, Kind::closed);
}

TEST(MessageQueueTest, StopEndsTheConsumerEvenWithMessagesQueued) {
    meeting::MessageQueue queue(4);
    queue.ConsumerStarted();
    queue.TryPut(numbered(1));
    // Stop blocks until the signal is taken, and this thread is the consumer, so calling it here
    // directly would hang.
    std::thread stopper([&] { queue.Stop(); });
    // Wait until the stop signal is pending, then consume.
    while (true) {
        auto taken = queue.Take();
        if (taken.kind == Kind::stop) break;
        // A message may be taken if the consumer ran before the stop was sent.
        ASSERT_EQ(taken.kind, Kind::message);
    }
    queue.ConsumerEnded();
    stopper.join();
}

}  // namespace

TEST(MessageQueueTest, AScheduledConsumerIsWokenOncePerTurnAndNotAfterItEnded) {
    meeting::MessageQueue queue(8);
    queue.ConsumerStarted();
    std::atomic<int> wakes{0};
    queue.SetWaker([&] { ++wakes; });
    EXPECT_EQ(wakes.load(), 0);  // nothing queued yet

    for (int i = 0; i < 3; ++i) queue.TryPut(numbered(i));
    EXPECT_EQ(wakes.load(), 1);  // one turn for the three
    for (int i = 0; i < 3; ++i) {
        auto taken = queue.TryTake();
        ASSERT_EQ(taken.kind, Kind::message);
        EXPECT_EQ(taken.message.Request->raise_hand().user_id(), std::to_string(i));
    }
    // Only a TryTake that finds nothing ends the turn. After it the next put wakes the consumer
    // again, taking the count from 1 to 2.
    EXPECT_EQ(queue.TryTake().kind, Kind::empty);  // ends the turn
    queue.TryPut(numbered(3));
    EXPECT_EQ(wakes.load(), 2);

    ASSERT_EQ(queue.TryTake().kind, Kind::message);
    queue.ConsumerEnded();

    // An ended consumer is not woken again.
    queue.TryPut(numbered(4));
    queue.Close();
    EXPECT_EQ(wakes.load(), 2);
    EXPECT_EQ(queue.TryTake().kind, Kind::closed);
}

TEST(MessageQueueTest, StopWakesAnIdleScheduledConsumer) {
    meeting::MessageQueue queue(4);
    queue.ConsumerStarted();
    std::promise<Kind> seen;
    std::thread turn;
    queue.SetWaker([&] {
        // The turn gets a thread of its own because the waker is called while Stop is still
        // waiting for the signal to be taken.
        turn = std::thread([&] {
            const auto kind = queue.TryTake().kind;
            seen.set_value(kind);
            if (kind == Kind::stop) queue.ConsumerEnded();
        });
    });
    queue.Stop();  // returns only once the woken turn took the signal
    EXPECT_EQ(seen.get_future().get(), Kind::stop);
    turn.join();
}
