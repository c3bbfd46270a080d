/*
 * Hands frames from pushing threads to a single writer, with one mutex guarding all state. A clear
 * sleeping_ means that some party holds the writer role or that the queue is stopped; whoever
 * clears it by a push, nudge, close or claim must see that the writer runs. The role is given back
 * when Take finds nothing or EndDirect finds no work left.
 */
#include "lib/realtime/WriteQueue.hpp"

namespace realtime {

// With maxBytes_ 100, a head of 500 and 80 waiting, a frame of 20 fits (580 - 500 + 20 = 100),
// while one of 21 overflows.
WriteStatus WriteQueue::Push(Frame frame, bool& wake) {
    wake = false;
    std::lock_guard lock(mutex_);
    if (stopped_ || close_) return WriteStatus::closed;
    // The frame at the head is about to be written; only what waits behind it
    // counts as backlog. So one frame larger than the limit (a large message
    // is allowed in) does not make its reader look slow.
    if (!frames_.empty() && bytes_ - frames_.front()->size() + frame->size() > maxBytes_)
        return WriteStatus::overflow;
    bytes_ += frame->size();
    pushed_ += frame->size();
    frames_.push_back(std::move(frame));
    if (sleeping_) {
        sleeping_ = false;
        wake = true;
    }
    return WriteStatus::ok;
}

bool WriteQueue::PushOrClaim(const Frame& frame, WriteStatus& status, bool& wake) {
    wake = false;
    {
        std::lock_guard lock(mutex_);
        if (sleeping_ && frames_.empty() && !stopped_ && !close_) {
            sleeping_ = false;
            claimed_ = true;
            pushed_ += frame->size();
            taken_ += frame->size();
            status = WriteStatus::ok;
            return true;
        }
    }
    // The mutex is not recursive, so it is released before Push, which checks the state afresh.
    status = Push(frame, wake);
    return false;
}

bool WriteQueue::EndDirect(bool unfinished) {
    std::lock_guard lock(mutex_);
    claimed_ = false;
    if (stopped_) {
        directEnded_.notify_all();
        return false;
    }
    // On true sleeping_ stays clear, so later pushes report no wake and the caller's wake-up is
    // the only one.
    if (unfinished || nudged_ || !frames_.empty() || (close_ && !closeTaken_)) return true;
    sleeping_ = true;
    return false;
}

void WriteQueue::Nudge(bool& wake) {
    wake = false;
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    nudged_ = true;
    if (sleeping_) {
        sleeping_ = false;
        wake = true;
    }
}

bool WriteQueue::RequestClose(const Disconnect& disconnect, bool flush, bool& wake) {
    wake = false;
    std::lock_guard lock(mutex_);
    if (close_ || stopped_) return false;
    close_ = disconnect;
    if (!flush) {
        frames_.clear();
        bytes_ = 0;
    }
    if (sleeping_) {
        sleeping_ = false;
        wake = true;
    }
    return true;
}

WriteQueue::Batch WriteQueue::Take() {
    std::lock_guard lock(mutex_);
    Batch batch;
    nudged_ = false;
    batch.frames.swap(frames_);
    batch.bytes = bytes_;
    taken_ += bytes_;
    bytes_ = 0;
    // close_ stays set so that pushes remain refused; closeTaken_ lets just one batch carry it.
    if (close_ && !closeTaken_) {
        closeTaken_ = true;
        batch.close = close_;
    }
    if (batch.frames.empty() && !batch.close) sleeping_ = !stopped_;
    return batch;
}

void WriteQueue::Stop() {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    sleeping_ = false;
    frames_.clear();
    bytes_ = 0;
    // Waiting releases the mutex, which EndDirect needs to clear claimed_.
    directEnded_.wait(lock, [this] { return !claimed_; });
}

bool WriteQueue::Closing() const {
    std::lock_guard lock(mutex_);
    return close_.has_value() || stopped_;
}

uint64_t WriteQueue::Pushed() const {
    std::lock_guard lock(mutex_);
    return pushed_;
}

uint64_t WriteQueue::Taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

}  // namespace realtime
