#pragma once
// The start-up sequence. The modules it brings up are handed in by the entry
// point, so this package depends on none of them; a module that is not built
// into the server is skipped with a log line.
#include <functional>

namespace initApp {

struct Modules {
    std::function<void()> migrateDatabase;      // schema, migration, seeding; stops the process on fatal errors
    std::function<void()> initMeetStore;        // live meeting registry and its clean-up timer
    std::function<void()> startInternalSfu;     // embedded media server; blocks while it runs
    std::function<void()> sfuRun;               // external media server child process; blocks while it runs
    std::function<void()> killSfu;              // stops the external media server child
    std::function<void()> flushWrites;          // writes what background writers still hold (queued chat rows)
};

// Loads the configuration, migrates, starts the meeting store and the three
// start-up tasks (media server, local optimizer, delayed log set-up), then returns.
void Start(const Modules& modules);

// Subscribes SIGINT and SIGTERM for the whole process and starts the watcher
// thread. Must run before any other thread is created.
void StartSignalWatcher(const Modules& modules);

// Raises the soft limit on open files to the hard limit; each connection is one.
void RaiseOpenFileLimit();

void OptimizedRun();
void KillOptimized();

}  // namespace initApp
