#pragma once
// The threads that run the meetings' dispatchers. A meeting's dispatcher is a
// task that takes its queued messages in order; it runs on one of a few
// threads (one per core) taken in arrival order, so that hundreds of live
// meetings do not mean hundreds of threads competing for the cores, and a post
// waits behind the posts that came before it rather than behind the
// scheduler's round of every meeting.
//
// A handler that waits for an outside service (the database, a recorder)
// must not hold the other meetings: when tasks are queued and no worker has
// taken one for kStallAfter, the pool starts another worker, which ends again
// after kSpareIdle without work.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace MeetService {

class DispatchPool {
  public:
    static constexpr std::chrono::milliseconds kStallAfter{50};
    static constexpr std::chrono::seconds kSpareIdle{5};

    explicit DispatchPool(size_t workers);
    // Lets the workers finish what is queued and waits for them.
    ~DispatchPool();
    DispatchPool(const DispatchPool&) = delete;
    DispatchPool& operator=(const DispatchPool&) = delete;

    void Post(std::function<void()> task);

    // Workers running now, the extra ones included.
    size_t Workers() const;

  private:
    using Clock = std::chrono::steady_clock;

    void startWorkerLocked();
    void work(bool spare);
    void supervise();

    const size_t base_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;        // workers: a task or the end
    std::condition_variable supervisor_;  // the supervisor: the end
    std::condition_variable ended_;       // the destructor: a worker ended
    std::deque<std::function<void()>> tasks_;
    size_t workers_ = 0;
    size_t idle_ = 0;
    Clock::time_point lastTaken_ = Clock::now();
    bool quit_ = false;
    bool supervising_ = false;
};

}  // namespace MeetService
