#pragma once
// The whiteboard's save workers: the threads that run every board's save
// passes and compactions. Passes wait for the optimizer (up to its time limit
// per page) and the database, so they run here, never on the network threads,
// the meetings' dispatchers or the meetings' background pool; a few workers
// keep one slow meeting from delaying the others.
//
// Owned by the services record and lent to the boards' save tasks. Going, it
// stops the save task of every board still ticking (a pass in progress ends
// first), lets the queued work finish and ends its threads, so no timer of a
// board outlives the threads it runs on.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/lifetime/Slot.hpp"
#include "pkg/meeting/Background.hpp"

namespace whiteboard {

class SaveTask;

class SaveWorkers {
  public:
    static constexpr int kThreads = 4;

    SaveWorkers() = default;
    ~SaveWorkers();
    SaveWorkers(const SaveWorkers&) = delete;
    SaveWorkers& operator=(const SaveWorkers&) = delete;

    // A board's save task, stopped when the workers go if it still lives.
    void track(const std::weak_ptr<SaveTask>& task);
    meeting::BackgroundPool& pool() { return pool_; }

  private:
    meeting::BackgroundPool pool_{kThreads};
    std::mutex mutex_;
    std::vector<std::weak_ptr<SaveTask>> tasks_;
};

[[nodiscard]] lifetime::Lease LendSaveWorkers(SaveWorkers& workers);
SaveWorkers& saveWorkers();

}  // namespace whiteboard
