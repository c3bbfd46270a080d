#include "lib/http/IoContexts.hpp"

#include <thread>

namespace http {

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
        threads.emplace_back([context = contexts_[i].get()] { context->run(); });
    contexts_.front()->run();
    for (auto& thread : threads) thread.join();
}

void IoContexts::stop() {
    for (auto& context : contexts_) context->stop();
}

}  // namespace http
