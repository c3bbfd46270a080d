#pragma once
// Short tasks that must not hold the caller: database writes after a real-time
// action, status reports, delayed status changes. They run on a small pool of
// worker threads, never on the network threads; their failures are only logged.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "lib/lifetime/Slot.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace meeting {

class BackgroundPool {
  public:
    explicit BackgroundPool(std::size_t threads = 4);
    // Runs every task started so far, delayed ones when they are due, then
    // stops the threads.
    ~BackgroundPool();
    BackgroundPool(const BackgroundPool&) = delete;
    BackgroundPool& operator=(const BackgroundPool&) = delete;

    void Go(std::function<void()> task);
    // Runs the task once the delay has passed. Calling the returned function
    // first drops the task, and the pool stops waiting for it at once.
    std::function<void()> GoAfter(std::chrono::milliseconds delay, std::function<void()> task);
    // Blocks until every task started so far (delayed ones included) has finished.
    void WaitIdle();

  private:
    void begin();
    void finish();

    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t pending_ = 0;
    std::unique_ptr<boost::asio::thread_pool> threads_;  // last: joined before the rest goes
};

// The process's pool, lent by the services record for its life (tests lend
// their own); each call stops the process when none is lent.
[[nodiscard]] lifetime::Lease LendBackground(BackgroundPool& pool);

void Go(std::function<void()> task);
// Runs the task once the delay has passed.
void GoAfter(std::chrono::milliseconds delay, std::function<void()> task);

// Blocks until every task started so far (delayed ones included) has finished.
// For tests and orderly shutdown.
void WaitForBackground();

}  // namespace meeting
