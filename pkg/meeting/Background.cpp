#include "pkg/meeting/Background.hpp"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "pkg/logger/Log.hpp"

namespace meeting {

namespace {

namespace asio = boost::asio;

constexpr int kWorkers = 4;

struct Pool {
    asio::thread_pool threads{kWorkers};
    std::mutex mutex;
    std::condition_variable idle;
    size_t pending = 0;
};

// Leaked on purpose: tasks may still run while the process exits.
Pool& pool() {
    static Pool* instance = new Pool();
    return *instance;
}

void begin() {
    std::lock_guard lock(pool().mutex);
    ++pool().pending;
}

void finish() {
    std::lock_guard lock(pool().mutex);
    if (--pool().pending == 0) pool().idle.notify_all();
}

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

void Go(std::function<void()> task) {
    begin();
    asio::post(pool().threads, [task = std::move(task)] {
        runGuarded(task);
        finish();
    });
}

void GoAfter(std::chrono::milliseconds delay, std::function<void()> task) {
    begin();
    auto timer = std::make_shared<asio::steady_timer>(pool().threads, delay);
    timer->async_wait([timer, task = std::move(task)](const boost::system::error_code&) {
        runGuarded(task);
        finish();
    });
}

void WaitForBackground() {
    std::unique_lock lock(pool().mutex);
    pool().idle.wait(lock, [] { return pool().pending == 0; });
}

}  // namespace meeting
