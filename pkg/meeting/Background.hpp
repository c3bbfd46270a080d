#pragma once
// Short tasks that must not hold the caller: database writes after a real-time
// action, status reports, delayed status changes. They run on a small pool of
// worker threads, never on the network threads; their failures are only logged.
#include <chrono>
#include <functional>

namespace meeting {

void Go(std::function<void()> task);
// Runs the task once the delay has passed.
void GoAfter(std::chrono::milliseconds delay, std::function<void()> task);

// Blocks until every task started so far (delayed ones included) has finished.
// For tests and orderly shutdown.
void WaitForBackground();

}  // namespace meeting
