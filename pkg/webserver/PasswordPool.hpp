#pragma once
// Password hashes and checks run here, on a few threads of their own, never on
// the API workers' account. One Argon2id hash holds tens of megabytes and a
// good share of a core; a flood of logins must not leave the API without
// workers for joins. The pool runs at most `threads` pieces at once and lets at
// most `queueLimit` more wait; a caller beyond that is told at once that the
// pool is busy (and answers its request with an error) instead of waiting.
// A caller therefore holds its API worker only while its own piece waits or
// runs: at most threads + queueLimit workers at any moment.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "lib/db/Error.hpp"
#include "lib/lifetime/Slot.hpp"

namespace webserver {

class PasswordPool {
  public:
    PasswordPool(std::size_t threads, std::size_t queueLimit);
    ~PasswordPool();
    PasswordPool(const PasswordPool&) = delete;
    PasswordPool& operator=(const PasswordPool&) = delete;

    // Runs the work on the pool and waits for its result; nothing, at once,
    // when queueLimit pieces are already waiting.
    template <typename Work>
    std::optional<std::invoke_result_t<Work&>> Run(Work work) {
        using Result = std::invoke_result_t<Work&>;
        std::promise<Result> done;
        auto result = done.get_future();
        if (!enqueue([&work, &done] { done.set_value(work()); })) return std::nullopt;
        return result.get();  // the references above live until the piece has run
    }

    std::size_t Threads() const { return threads_.size(); }
    // Pieces waiting for a thread at this moment.
    std::size_t Waiting() const;
    std::size_t QueueLimit() const { return queueLimit_; }

  private:
    bool enqueue(std::function<void()> piece);
    void serve(std::stop_token stop);

    const std::size_t queueLimit_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> waiting_;
    std::vector<std::jthread> threads_;  // last: stopped and joined first
};

// The pool the process runs password work on: one or two threads (half the
// cores), four waiting pieces.
std::unique_ptr<PasswordPool> NewPasswordPool();
// The process's pool, lent by the services record for its life (tests lend
// their own). Stops the process when none is lent.
[[nodiscard]] lifetime::Lease LendPasswords(PasswordPool& pool);
PasswordPool& Passwords();

// A fresh hash of the password, made on the pool; nothing when the pool is busy.
std::optional<db::Result<std::string>> HashOnPool(std::string_view password);
// A check of the password against the stored value on the pool; nothing when busy.
std::optional<bool> CheckOnPool(std::string_view stored, std::string_view password);

}  // namespace webserver
