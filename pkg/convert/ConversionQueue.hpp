#pragma once
// Where conversions run: a fixed number of worker threads taking jobs in
// order, so that a burst of uploads starts at most that many tools at once.
// Jobs beyond `maxWaiting` are refused rather than queued without end.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/lifetime/Slot.hpp"

namespace convert {

class ConversionQueue {
  public:
    ConversionQueue(std::size_t workers, std::size_t maxWaiting);
    // Jobs still waiting are dropped; running ones finish (each tool run has
    // its time limit).
    ~ConversionQueue();
    ConversionQueue(const ConversionQueue&) = delete;
    ConversionQueue& operator=(const ConversionQueue&) = delete;

    // Queues the job; false (and the job dropped) when the queue is full or stopping.
    bool post(std::function<void()> job);
    std::size_t workers() const { return threads_.size(); }

  private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::size_t maxWaiting_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Runs `work` on the queue and resumes the awaiting coroutine on its own
// executor with the result; nothing when the queue refused the job.
template <class Work>
auto runQueued(ConversionQueue& queue, Work work)
    -> boost::asio::awaitable<std::optional<std::invoke_result_t<Work&>>> {
    namespace asio = boost::asio;
    using Result = std::optional<std::invoke_result_t<Work&>>;
    auto shared = std::make_shared<Work>(std::move(work));
    auto initiation = [&queue, shared](auto handler) {
        auto pending = std::make_shared<decltype(handler)>(std::move(handler));
        const bool queued = queue.post([pending, shared]() {
            Result result = (*shared)();
            auto home = asio::get_associated_executor(*pending);
            asio::post(home, [pending, result = std::move(result)]() mutable {
                std::move (*pending)(std::move(result));
            });
        });
        if (!queued) {
            auto home = asio::get_associated_executor(*pending);
            asio::post(home, [pending]() { std::move (*pending)(Result()); });
        }
    };
    Result result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        initiation, asio::use_awaitable);
    co_return result;
}

// The process's queue, lent by the services record for its life (tests lend
// their own). Queue() stops the process when none is lent.
[[nodiscard]] lifetime::Lease LendQueue(ConversionQueue& queue);
ConversionQueue& Queue();

}  // namespace convert
