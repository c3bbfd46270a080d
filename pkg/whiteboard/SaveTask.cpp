/*
 * Repeats one board's save pass on the shared save workers. Start arms the first tick one period
 * ahead, and each tick runs the pass and then arms the next. stopped_ is final: once Stop sets it,
 * Start, arm and tick all return early.
 */
#include "pkg/whiteboard/SaveTask.hpp"

#include <algorithm>
#include <exception>

#include "pkg/logger/Log.hpp"
#include "pkg/whiteboard/SaveWorkers.hpp"

namespace whiteboard {

namespace {

// A pass that throws still ends, so that the next one is armed; its failure
// is logged as the whiteboard's.
void runGuarded(const std::function<void()>& pass) {
    try {
        pass();
    } catch (const std::exception& e) {
        LOG_ERROR("whiteboard save task failed:", e.what());
    } catch (...) {
        LOG_ERROR("whiteboard save task failed");
    }
}

}  // namespace

void SaveTask::Post(std::function<void()> work) {
    // Guarded here too, so that a failed compaction is logged as the whiteboard's.
    saveWorkers().pool().Go([work = std::move(work)] { runGuarded(work); });
}

void SaveTask::WaitIdle() {
    saveWorkers().pool().WaitIdle();
}

void SaveTask::Start(std::chrono::nanoseconds period, std::function<void()> pass) {
    {
        std::lock_guard lock(mutex_);
        if (started_ || stopped_) return;
        started_ = true;
        period_ = period;
        pass_ = std::move(pass);
    }
    saveWorkers().track(weak_from_this());
    arm(std::chrono::steady_clock::now() + period);
}

void SaveTask::arm(std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // Rounded up so the wait is not cut short: 1.2 ms becomes 2 ms; a time already past gives
    // zero.
    const auto delay = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(at - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
    cancelTick_ =
        saveWorkers().pool().GoAfter(delay, [self = shared_from_this()] { self->tick(); });
}

void SaveTask::tick() {
    const auto started = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        passing_ = true;
    }
    // Run without mutex_, which Stopping() takes when the pass asks it.
    runGuarded(pass_);
    std::chrono::nanoseconds period;
    {
        std::lock_guard lock(mutex_);
        passing_ = false;
        period = period_;
    }
    passEnded_.notify_all();
    // With a 30 s period, a 5 s pass leaves a 25 s wait and a 40 s pass none.
    arm(std::max(started + period, std::chrono::steady_clock::now()));
}

bool SaveTask::Stop() {
    std::unique_lock lock(mutex_);
    const bool wasRunning = started_ && !stopped_;
    stopped_ = true;
    if (cancelTick_) cancelTick_();
    cancelTick_ = nullptr;
    // A tick too late to cancel sees stopped_ and returns; a pass under way is waited for, so the
    // pass itself must not call Stop.
    passEnded_.wait(lock, [this] { return !passing_; });
    return wasRunning;
}

bool SaveTask::Running() const {
    std::lock_guard lock(mutex_);
    return started_ && !stopped_;
}

bool SaveTask::Stopping() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

}  // namespace whiteboard
