#include "pkg/whiteboard/SaveWorkers.hpp"

#include "pkg/whiteboard/SaveTask.hpp"

namespace whiteboard {

namespace {
lifetime::Slot<SaveWorkers> lentWorkers("whiteboard::saveWorkers");
}  // namespace

SaveWorkers::~SaveWorkers() {
    std::vector<std::weak_ptr<SaveTask>> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
    }
    for (const auto& weak : tasks)
        if (const auto task = weak.lock()) task->Stop();
    // The pool then runs what is queued and ends its threads.
}

void SaveWorkers::track(const std::weak_ptr<SaveTask>& task) {
    std::lock_guard lock(mutex_);
    // Boards come and go with their meetings: forget the ended ones.
    std::erase_if(tasks_, [](const std::weak_ptr<SaveTask>& t) { return t.expired(); });
    tasks_.push_back(task);
}

lifetime::Lease LendSaveWorkers(SaveWorkers& workers) {
    return lentWorkers.lend(workers);
}

SaveWorkers& saveWorkers() {
    return lentWorkers.get();
}

}  // namespace whiteboard
