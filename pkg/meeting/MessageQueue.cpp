#include "pkg/meeting/MessageQueue.hpp"

namespace meeting {

bool MessageQueue::claimWakeLocked() {
    // A consumer that has ended is not woken again.
    if (!wake_ || scheduled_ || !consumerRunning_) return false;
    scheduled_ = true;
    return true;
}

MessageQueue::PutResult MessageQueue::TryPut(ClientMessage message) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return PutResult::closed;
        if (items_.size() >= capacity_) return PutResult::full;
        items_.push_back(std::move(message));
        wake = claimWakeLocked();
    }
    // wake_ is set once, before any producer, and never changes: it may be
    // called without the lock.
    if (wake) wake_();
    if (!wake_) changed_.notify_all();
    return PutResult::ok;
}

void MessageQueue::SetWaker(std::function<void()> wake) {
    bool pending = false;
    {
        std::lock_guard lock(mutex_);
        wake_ = std::move(wake);
        if (!items_.empty() || stopPending_ || closed_) pending = claimWakeLocked();
    }
    if (pending) wake_();
}

MessageQueue::Taken MessageQueue::TryTake() {
    std::lock_guard lock(mutex_);
    Taken taken;
    if (stopPending_) {
        taken.kind = Taken::Kind::stop;
    } else if (!items_.empty()) {
        taken.kind = Taken::Kind::message;
        taken.message = std::move(items_.front());
        items_.pop_front();
    } else if (closed_) {
        taken.kind = Taken::Kind::closed;
    } else {
        taken.kind = Taken::Kind::empty;
        scheduled_ = false;
    }
    return taken;
}

MessageQueue::Taken MessageQueue::Take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopPending_ || !items_.empty() || closed_; });
    Taken taken;
    if (stopPending_) {
        // Cleared by ConsumerEnded: the sender waits until the consumer is gone.
        taken.kind = Taken::Kind::stop;
        return taken;
    }
    if (!items_.empty()) {
        taken.kind = Taken::Kind::message;
        taken.message = std::move(items_.front());
        items_.pop_front();
        return taken;
    }
    taken.kind = Taken::Kind::closed;
    return taken;
}

void MessageQueue::ConsumerStarted() {
    std::lock_guard lock(mutex_);
    consumerRunning_ = true;
}

void MessageQueue::ConsumerEnded() {
    {
        std::lock_guard lock(mutex_);
        consumerRunning_ = false;
        stopPending_ = false;
        scheduled_ = false;
    }
    changed_.notify_all();
}

void MessageQueue::Stop() {
    std::unique_lock lock(mutex_);
    if (!consumerRunning_) return;
    stopPending_ = true;
    if (claimWakeLocked()) {
        lock.unlock();
        wake_();
        lock.lock();
    }
    changed_.notify_all();
    changed_.wait(lock, [this] { return !consumerRunning_; });
}

void MessageQueue::Close() {
    std::deque<ClientMessage> discarded;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        discarded.swap(items_);
        wake = claimWakeLocked();
    }
    if (wake) wake_();
    changed_.notify_all();
    // The discarded messages hold meetings and users; they are released here,
    // outside the queue's lock.
}

size_t MessageQueue::Size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

bool MessageQueue::Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace meeting
