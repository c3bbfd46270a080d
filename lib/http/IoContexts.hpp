#pragma once
// The I/O threads: one io_context per thread, each run by that thread alone.
// A single io_context shared by every thread wakes an idle thread (a system
// call) for nearly every completion, and needs a strand per connection; with
// one context per thread a connection lives on one thread from accept to close.
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace http {

namespace asio = boost::asio;

class IoContexts {
  public:
    explicit IoContexts(std::size_t count);
    ~IoContexts();
    IoContexts(const IoContexts&) = delete;
    IoContexts& operator=(const IoContexts&) = delete;

    // The first context: listeners and the work that is not a connection's.
    asio::io_context& main() { return *contexts_.front(); }
    // The context of the next connection, in turn.
    asio::any_io_executor next();
    std::size_t size() const { return contexts_.size(); }

    // Runs every context, the first one on the calling thread; returns once
    // stop() was called and every thread has ended.
    void run();
    // Stops every context; callable from any thread.
    void stop();

  private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::atomic<std::size_t> turn_{0};
};

}  // namespace http
