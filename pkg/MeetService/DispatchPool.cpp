/*
 * Runs posted tasks on a fixed set of detached threads and adds spare ones when the queue stalls.
 * Post() queues a task, work() takes tasks in arrival order, and supervise() watches from its own
 * thread for waiting tasks that nobody takes. The queue, the counters and the flags are all
 * guarded by mutex_, which is released while a task runs. Since the threads are detached, the
 * destructor relies on workers_ and supervising_ to know when the last one has let go of the
 * object.
 */
#include "pkg/MeetService/DispatchPool.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "pkg/logger/Log.hpp"

namespace MeetService {

namespace {

// How often the supervisor looks for a stall while tasks wait.
constexpr std::chrono::milliseconds kSupervisorTick{20};

}  // namespace

// At least one worker is started even for 0. New threads block on mutex_ until the constructor is
// done, so they see all the counters set.
DispatchPool::DispatchPool(size_t workers) : base_(std::max<size_t>(1, workers)) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < base_; ++i) startWorkerLocked();
    supervising_ = true;
    std::thread([this] { supervise(); }).detach();
}

DispatchPool::~DispatchPool() {
    std::unique_lock lock(mutex_);
    // Workers leave only when quit_ is set and the queue is empty, so tasks posted by a running
    // task are still executed before the wait ends.
    quit_ = true;
    wake_.notify_all();
    supervisor_.notify_all();
    ended_.wait(lock, [this] { return workers_ == 0 && !supervising_; });
}

void DispatchPool::Post(std::function<void()> task) {
    bool wakeOne = false;
    {
        std::lock_guard lock(mutex_);
        // Without this, a queue that had been empty for 10 s while all workers were busy would
        // look stalled the moment a task arrived.
        if (tasks_.empty())
            lastTaken_ = Clock::now();  // the stall clock starts with the first waiting task
        tasks_.push_back(std::move(task));
        // With no idle worker there is nobody to wake: a busy one checks the queue again under the
        // lock before it waits.
        wakeOne = idle_ > 0;
    }
    if (wakeOne) wake_.notify_one();
}

size_t DispatchPool::Workers() const {
    std::lock_guard lock(mutex_);
    return workers_;
}

void DispatchPool::startWorkerLocked() {
    // With base_ 4, the first four starts see 0 to 3 and are permanent; a start that sees 4 or
    // more is a spare.
    const bool spare = workers_ >= base_;
    ++workers_;
    std::thread([this, spare] { work(spare); }).detach();
}

void DispatchPool::work(bool spare) {
    std::unique_lock lock(mutex_);
    while (true) {
        if (tasks_.empty()) {
            if (quit_) break;
            ++idle_;
            bool timedOut = false;
            if (spare) {
                // wait_for returns the predicate's value, so a task arriving right at the deadline
                // is still taken.
                timedOut =
                    !wake_.wait_for(lock, kSpareIdle, [this] { return quit_ || !tasks_.empty(); });
            } else {
                wake_.wait(lock, [this] { return quit_ || !tasks_.empty(); });
            }
            --idle_;
            if (timedOut) break;
            continue;
        }
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lastTaken_ = Clock::now();
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            LOG_ERROR("dispatcher task failed:", e.what());
        } catch (...) {
            LOG_ERROR("dispatcher task failed");
        }
        task = nullptr;  // what it holds is released outside the lock
        lock.lock();
    }
    --workers_;
    ended_.notify_all();
}

void DispatchPool::supervise() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
        supervisor_.wait_for(lock, kSupervisorTick, [this] { return quit_; });
        if (quit_) break;
        // Every worker is inside a task and none has taken the next one for a
        // while: they are waiting on something, not working through a queue.
        if (!tasks_.empty() && idle_ == 0 && Clock::now() - lastTaken_ >= kStallAfter) {
            startWorkerLocked();
            // Restarting the clock gives the new worker a full kStallAfter before another is
            // added.
            lastTaken_ = Clock::now();
            const size_t now = workers_;
            lock.unlock();
            LOG("dispatchers busy for", kStallAfter.count(), "ms, starting one more, now", now);
            lock.lock();
        }
    }
    supervising_ = false;
    ended_.notify_all();
}

}  // namespace MeetService
