#pragma once
// The meeting's inbound queue (BroadcastCH) and the stop signal of its
// dispatcher (BroadcastStop). Many connections put without waiting; one
// dispatcher takes messages in order.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "pkg/meeting/ClientMessage.hpp"

namespace meeting {

class MessageQueue {
  public:
    static constexpr size_t kCapacity = 11000;

    explicit MessageQueue(size_t capacity = kCapacity) : capacity_(capacity) {}
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    enum class PutResult { ok, full, closed };
    // Never waits: a full or closed queue refuses the message.
    PutResult TryPut(ClientMessage message);

    struct Taken {
        enum class Kind { message, stop, closed, empty };
        Kind kind = Kind::closed;
        ClientMessage message;
    };
    // The consumer's wait for whichever comes first: the stop signal or a
    // message. Reports closed once the queue is closed and nothing is left.
    // A consumer that takes the stop signal ends and calls ConsumerEnded.
    Taken Take();

    // Scheduled consumption: instead of a thread blocked in Take, the consumer
    // is a task that the waker starts. The waker runs (outside the lock) when a
    // message, the stop signal or the close arrives while no task is
    // scheduled; the task then calls TryTake until it reports empty, which
    // ends its turn (the next arrival wakes it again). A task that leaves
    // messages behind to let other meetings go first starts itself again.
    // Set once, after ConsumerStarted and before any producer; a consumer
    // that has ended is not woken again.
    void SetWaker(std::function<void()> wake);
    // Never waits; like Take, with empty when there is nothing to take.
    Taken TryTake();

    // Marks the consumer as running or gone; Stop only waits for a running one.
    void ConsumerStarted();
    void ConsumerEnded();

    // Sends the stop signal and returns once the consumer has taken it and
    // ended (at once when no consumer runs). Messages still queued are left
    // to Close.
    void Stop();
    // Refuses further messages and discards the queued ones.
    void Close();

    size_t Size() const;
    bool Closed() const;

  private:
    const size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ClientMessage> items_;
    bool closed_ = false;
    bool stopPending_ = false;
    bool consumerRunning_ = false;
    std::function<void()> wake_;
    bool scheduled_ = false;  // a woken task has not yet reported empty

    // Whether the caller must run the waker (outside the lock): marks the
    // task scheduled.
    bool claimWakeLocked();
};

}  // namespace meeting
