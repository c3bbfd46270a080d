#pragma once
// The start-up sequence: the settings, the services record (Services.hpp) and
// the three start-up tasks. The media server's launchers are handed in by the
// entry point; one that is not built into the server is skipped with a log line.
#include <functional>
#include <memory>

#include "pkg/initApp/Services.hpp"

namespace initApp {

struct Modules {
    std::function<void()> startInternalSfu;  // embedded media server; blocks while it runs
    std::function<void()> sfuRun;   // external media server child process; blocks while it runs
    std::function<void()> killSfu;  // stops the external media server child
};

// Loads the configuration, builds the services (database migration, writers,
// meeting store and its clean-up, hub node, pools) and starts the three
// start-up tasks (media server, local optimizer, delayed log set-up), then
// returns the services: they stop when the record goes.
std::unique_ptr<Services> Start(const Modules& modules);

// Subscribes SIGINT and SIGTERM for the whole process and starts the watcher
// thread. Must run before any other thread is created.
void StartSignalWatcher(const Modules& modules);

// Raises the soft limit on open files to the hard limit; each connection is one.
void RaiseOpenFileLimit();

void OptimizedRun();
void KillOptimized();

}  // namespace initApp
