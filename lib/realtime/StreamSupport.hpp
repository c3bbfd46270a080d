#pragma once
// Pieces shared by the transports' connection loops.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/realtime/Transport.hpp"

namespace realtime::detail {

// Wakes a coroutine waiting on the same strand. Notify before Wait is lost, so
// waiters check their condition first (on the strand, nothing runs between
// the check and the wait).
class Signal {
  public:
    explicit Signal(const boost::asio::any_io_executor& executor) : timer_(executor) {}

    boost::asio::awaitable<void> Wait() {
        timer_.expires_at(std::chrono::steady_clock::time_point::max());
        boost::system::error_code ec;
        co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    void Notify() { timer_.cancel(); }

  private:
    boost::asio::steady_timer timer_;
};

// Buffers for joining several frames into one write, shared by all
// connections so that an idle connection holds none.
class WriteBufferPool {
  public:
    static WriteBufferPool& Instance() {
        static WriteBufferPool pool;
        return pool;
    }
    std::string Acquire() {
        std::lock_guard lock(mutex_);
        if (free_.empty()) return {};
        std::string buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
    }
    void Release(std::string buffer) {
        constexpr size_t kMaxKept = 64;
        constexpr size_t kMaxCapacity = 256 * 1024;
        if (buffer.capacity() > kMaxCapacity) return;
        buffer.clear();
        std::lock_guard lock(mutex_);
        if (free_.size() < kMaxKept) free_.push_back(std::move(buffer));
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> free_;
};

inline void JoinFrames(const std::vector<Frame>& frames, size_t bytes, std::string& out) {
    out.reserve(bytes);
    for (const auto& frame : frames) out.append(*frame);
}

}  // namespace realtime::detail
