#pragma once
// A board's periodic save: a ticker whose ticks run the save pass on the
// whiteboard's save workers, and its stop. The workers are shared by every
// meeting and are not the network threads nor the meetings' dispatchers, so a
// pass that waits for the optimizer or the database holds neither.
//
// Passes of one board never overlap: the next tick is armed when a pass ends,
// one period after the tick that started it (or at once when the pass took
// longer than the period).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace whiteboard {

class SaveTask : public std::enable_shared_from_this<SaveTask> {
  public:
    // Starts ticking every `period`. Later calls do nothing.
    void Start(std::chrono::nanoseconds period, std::function<void()> pass);
    // Stops ticking and returns once no pass of this board runs. True the
    // first time, when the ticker was running.
    bool Stop();
    bool Running() const;
    // Stop has been called: a pass in progress skips what it can (the
    // optimizer calls) so that Stop returns soon.
    bool Stopping() const;

    // Runs work on the save workers (a compaction that must not hold a dispatcher).
    static void Post(std::function<void()> work);
    // Blocks until the save workers have nothing queued or running. For tests.
    static void WaitIdle();

  private:
    void arm(std::chrono::steady_clock::time_point at);
    void tick();

    mutable std::mutex mutex_;
    std::condition_variable passEnded_;
    std::function<void()> pass_;
    std::chrono::nanoseconds period_{};
    std::function<void()> cancelTick_;  // drops the armed tick
    bool started_ = false;
    bool stopped_ = false;
    bool passing_ = false;
};

}  // namespace whiteboard
