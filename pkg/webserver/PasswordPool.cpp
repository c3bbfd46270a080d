/*
 * Runs password work on a few threads fed from a bounded queue. Run enqueues a piece and blocks on
 * its future while serve takes pieces in order of arrival.
 */
#include "pkg/webserver/PasswordPool.hpp"

#include <algorithm>

#include "pkg/sqldb/Password.hpp"

namespace webserver {

namespace {
constexpr std::size_t kMostThreads = 2;
constexpr std::size_t kQueueLimit = 4;

lifetime::Slot<PasswordPool> lentPool("webserver::Passwords");
}  // namespace

PasswordPool::PasswordPool(std::size_t threads, std::size_t queueLimit) : queueLimit_(queueLimit) {
    threads_.reserve(threads);
    // At least one thread, since without any an accepted piece would never run and its caller
    // would wait forever.
    for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i)
        threads_.emplace_back([this](std::stop_token stop) { serve(stop); });
}

PasswordPool::~PasswordPool() {
    for (auto& thread : threads_) thread.request_stop();
    wake_.notify_all();
    // Destroying the threads joins them, while the mutex and queue they use still exist.
    threads_.clear();
}

std::size_t PasswordPool::Waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

bool PasswordPool::enqueue(std::function<void()> piece) {
    {
        std::lock_guard lock(mutex_);
        if (waiting_.size() >= queueLimit_) return false;
        waiting_.push_back(std::move(piece));
    }
    wake_.notify_one();
    return true;
}

void PasswordPool::serve(std::stop_token stop) {
    for (;;) {
        std::function<void()> piece;
        {
            std::unique_lock lock(mutex_);
            // Gives false only when stop is requested and the queue is empty, so pieces already
            // accepted still run and their callers get results.
            if (!wake_.wait(lock, stop, [this] { return !waiting_.empty(); })) return;
            piece = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // Runs with the mutex released, so others can enqueue meanwhile.
        piece();
    }
}

std::unique_ptr<PasswordPool> NewPasswordPool() {
    return std::make_unique<PasswordPool>(
        std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, kMostThreads),
        kQueueLimit);
}

lifetime::Lease LendPasswords(PasswordPool& pool) {
    return lentPool.lend(pool);
}

PasswordPool& Passwords() {
    return lentPool.get();
}

std::optional<db::Result<std::string>> HashOnPool(std::string_view password) {
    // Capturing a view is enough because Run returns only after the piece has finished or was
    // turned away.
    return Passwords().Run([password] { return sqldb::HashPassword(password); });
}

std::optional<bool> CheckOnPool(std::string_view stored, std::string_view password) {
    return Passwords().Run([stored, password] { return sqldb::CheckPassword(stored, password); });
}

}  // namespace webserver
