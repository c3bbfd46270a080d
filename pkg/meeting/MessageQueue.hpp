#pragma once
// The meeting's inbound queue (BroadcastCH) and the stop signal of its
// dispatcher (BroadcastStop). Many connections put without waiting; one
// dispatcher takes messages in order.
#include <condition_variable>
#include <cstddef>
#include <deque>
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
        enum class Kind { message, stop, closed };
        Kind kind = Kind::closed;
        ClientMessage message;
    };
    // The consumer's wait for whichever comes first: the stop signal or a
    // message. Reports closed once the queue is closed and nothing is left.
    // A consumer that takes the stop signal ends and calls ConsumerEnded.
    Taken Take();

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
};

}  // namespace meeting
