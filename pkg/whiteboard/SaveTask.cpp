#include "pkg/whiteboard/SaveTask.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "pkg/logger/Log.hpp"

namespace whiteboard {

namespace {

namespace asio = boost::asio;

// Passes wait for the optimizer (up to its time limit per page) and the
// database; a few workers keep one slow meeting from delaying the others.
constexpr int kSaveWorkers = 4;

struct Workers {
    asio::thread_pool threads{kSaveWorkers};
    std::mutex mutex;
    std::condition_variable idle;
    size_t pending = 0;
};

// Leaked on purpose: passes may still run while the process exits.
Workers& workers() {
    static auto* instance = new Workers();
    return *instance;
}

void begin() {
    std::lock_guard lock(workers().mutex);
    ++workers().pending;
}

void finish() {
    std::lock_guard lock(workers().mutex);
    if (--workers().pending == 0) workers().idle.notify_all();
}

void runGuarded(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        LOG_ERROR("whiteboard save task failed:", e.what());
    } catch (...) {
        LOG_ERROR("whiteboard save task failed");
    }
}

}  // namespace

void SaveTask::Post(std::function<void()> work) {
    begin();
    asio::post(workers().threads, [work = std::move(work)] {
        runGuarded(work);
        finish();
    });
}

void SaveTask::WaitIdle() {
    std::unique_lock lock(workers().mutex);
    workers().idle.wait(lock, [] { return workers().pending == 0; });
}

void SaveTask::Start(std::chrono::nanoseconds period, std::function<void()> pass) {
    {
        std::lock_guard lock(mutex_);
        if (started_ || stopped_) return;
        started_ = true;
        period_ = period;
        pass_ = std::move(pass);
    }
    arm(std::chrono::steady_clock::now() + period);
}

void SaveTask::arm(std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    auto timer = std::make_shared<asio::steady_timer>(workers().threads, at);
    timer_ = timer;
    begin();
    timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code& error) {
        if (!error) self->tick();
        finish();
    });
}

void SaveTask::tick() {
    const auto started = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        passing_ = true;
    }
    runGuarded(pass_);
    std::chrono::nanoseconds period;
    {
        std::lock_guard lock(mutex_);
        passing_ = false;
        period = period_;
    }
    passEnded_.notify_all();
    arm(std::max(started + period, std::chrono::steady_clock::now()));
}

bool SaveTask::Stop() {
    std::unique_lock lock(mutex_);
    const bool wasRunning = started_ && !stopped_;
    stopped_ = true;
    if (auto timer = std::static_pointer_cast<asio::steady_timer>(timer_)) timer->cancel();
    timer_.reset();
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
