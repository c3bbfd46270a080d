#include "lib/http/IoContexts.hpp"

#include <exception>
#include <thread>

#include "lib/logging/Log.hpp"

namespace http {

namespace {

// Runs `context` until it is stopped. An exception that leaves a completion
// handler ends that handler's operation (and the connection it belongs to,
// whose coroutine is destroyed with it), never the thread or the process:
// Asio allows run() to be called again afterwards.
void runUntilStopped(asio::io_context& context) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception& error) {
            LOG("http: I/O thread recovered from", error.what());
        } catch (...) {
            LOG("http: I/O thread recovered from an unknown exception");
        }
    }
}

}  // namespace

IoContexts::IoContexts(std::size_t count) {
    if (count == 0) count = 1;
    for (std::size_t i = 0; i < count; ++i) {
        // Run by one thread: the scheduler then never wakes another one. Other
        // threads may still post to it (locking stays on).
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        guards_.push_back(asio::make_work_guard(*contexts_.back()));
    }
}

IoContexts::~IoContexts() = default;

asio::any_io_executor IoContexts::next() {
    std::size_t index = turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
    return contexts_[index]->get_executor();
}

void IoContexts::run() {
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < contexts_.size(); ++i)
        threads.emplace_back([context = contexts_[i].get()] { runUntilStopped(*context); });
    runUntilStopped(*contexts_.front());
    for (auto& thread : threads) thread.join();
}

void IoContexts::stop() {
    for (auto& context : contexts_) context->stop();
}

}  // namespace http
