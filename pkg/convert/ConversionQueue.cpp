/*
 * Runs posted jobs on a fixed set of threads that share one queue, stop flag and mutex. Posting
 * adds a job and wakes one worker, which takes the oldest job and runs it outside the lock.
 * Destruction sets the flag, wakes all workers and joins them.
 */
#include "pkg/convert/ConversionQueue.hpp"

#include "pkg/logger/Log.hpp"

namespace convert {

namespace {
lifetime::Slot<ConversionQueue> lentQueue("convert::Queue");
}  // namespace

ConversionQueue::ConversionQueue(std::size_t workers, std::size_t maxWaiting)
    : maxWaiting_(maxWaiting) {
    // Asking for 0 workers still starts one, as otherwise accepted jobs would never run.
    for (std::size_t i = 0; i < std::max<std::size_t>(1, workers); ++i)
        threads_.emplace_back([this] { work(); });
}

ConversionQueue::~ConversionQueue() {
    // Declared outside the locked block so that the dropped jobs, and whatever they captured, are
    // destroyed without the mutex held.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(jobs_);
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

bool ConversionQueue::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        // Running jobs do not count: with a limit of 2 and all workers busy, two jobs wait and the
        // third is refused.
        if (stopping_ || jobs_.size() >= maxWaiting_) return false;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void ConversionQueue::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Checked before taking a job, so no waiting job starts once stopping has begun.
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // A job that throws loses itself, not the worker.
        try {
            job();
        } catch (const std::exception& e) {
            LOG_ERROR("conversion job failed: ", e.what());
        } catch (...) {
            LOG_ERROR("conversion job failed");
        }
    }
}

lifetime::Lease LendQueue(ConversionQueue& queue) {
    return lentQueue.lend(queue);
}

ConversionQueue& Queue() {
    return lentQueue.get();
}

}  // namespace convert
