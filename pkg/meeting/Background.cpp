/*
 * Runs short tasks on a thread pool and counts those not yet finished. Go and GoAfter raise the
 * count on the calling thread before handing the task over, and finish() lowers it afterwards, so
 * WaitIdle also covers queued and delayed tasks. The free functions forward to the pool lent
 * through LendBackground, which must come first.
 */
#include "pkg/meeting/Background.hpp"

#include <exception>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "pkg/logger/Log.hpp"

namespace meeting {

namespace {

namespace asio = boost::asio;

lifetime::Slot<BackgroundPool> lentPool("meeting::Go");

// A task's exception ends that task only.
void runGuarded(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        LOG_ERROR("background task failed:", e.what());
    } catch (...) {
        LOG_ERROR("background task failed");
    }
}

}  // namespace

BackgroundPool::BackgroundPool(std::size_t threads)
    : threads_(std::make_unique<asio::thread_pool>(threads)) {}

BackgroundPool::~BackgroundPool() {
    // Join without stop: what is queued or waiting on a timer runs first.
    threads_->join();
}

void BackgroundPool::begin() {
    std::lock_guard lock(mutex_);
    ++pending_;
}

void BackgroundPool::finish() {
    std::lock_guard lock(mutex_);
    if (--pending_ == 0) idle_.notify_all();
}

void BackgroundPool::Go(std::function<void()> task) {
    begin();
    asio::post(*threads_, [this, task = std::move(task)] {
        runGuarded(task);
        // Reached even when the task throws, since runGuarded catches everything.
        finish();
    });
}

std::function<void()> BackgroundPool::GoAfter(std::chrono::milliseconds delay,
                                              std::function<void()> task) {
    begin();
    auto timer = std::make_shared<asio::steady_timer>(*threads_, delay);
    timer->async_wait(
        [this, timer, task = std::move(task)](const boost::system::error_code& error) {
            // A cancelled timer still calls this handler, with operation_aborted. The task is
            // skipped, but the count must drop or WaitIdle would never return.
            if (error != asio::error::operation_aborted) runGuarded(task);
            finish();
        });
    // The handler owns the timer; the weak pointer makes a cancel after it has gone do nothing.
    return [weak = std::weak_ptr<asio::steady_timer>(timer)] {
        if (const auto timer = weak.lock()) timer->cancel();
    };
}

void BackgroundPool::WaitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return pending_ == 0; });
}

lifetime::Lease LendBackground(BackgroundPool& pool) {
    return lentPool.lend(pool);
}

void Go(std::function<void()> task) {
    lentPool.get().Go(std::move(task));
}

void GoAfter(std::chrono::milliseconds delay, std::function<void()> task) {
    lentPool.get().GoAfter(delay, std::move(task));
}

void WaitForBackground() {
    lentPool.get().WaitIdle();
}

}  // namespace meeting
