#pragma once
// Runs the Janus engine as a child process (its own process group, so that
// stopping it reaches it and nothing else) and starts it again whenever it
// dies: each restart is logged and waits a little longer than the one before,
// up to a limit, so that an engine that cannot start does not spin; a run
// that lasted a while resets the wait. Each start writes the configuration
// folder anew with a free loopback port for the engine's API.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <sys/types.h>

#include "lib/janus/EngineConfig.hpp"

namespace janus {

struct SupervisorOptions {
    std::string executable = "/usr/bin/janus";
    EngineConfig config;  // apiPort is chosen at every start
    std::chrono::milliseconds firstBackoff{500};
    std::chrono::milliseconds maxBackoff{30000};
    std::chrono::seconds healthyRun{60};           // a run this long resets the back-off
    std::chrono::milliseconds gracefulStop{5000};  // SIGTERM, then SIGKILL after this
};

class EngineSupervisor {
  public:
    explicit EngineSupervisor(SupervisorOptions options);
    ~EngineSupervisor();  // stops at once and joins

    // Starts the supervising thread.
    void Start();
    // Ends supervision and the engine: SIGTERM and a grace period, or SIGKILL
    // at once with `force`. Returns once the engine has ended. Any thread.
    void Stop(bool force);
    // Kills the engine's process group now, from any thread (process exit).
    void KillNow();

    // The engine's API port while it runs, 0 otherwise.
    unsigned short Port() const { return port_.load(); }
    pid_t Pid() const { return pid_.load(); }
    int Restarts() const { return restarts_.load(); }

  private:
    void supervise();
    bool waitUnlessStopping(std::chrono::milliseconds delay);

    SupervisorOptions options_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<bool> stopping_{false};
    std::atomic<pid_t> pid_{0};
    std::atomic<unsigned short> port_{0};
    std::atomic<int> restarts_{0};
    bool running_ = false;  // the supervising thread has not ended (under mutex_)
};

// A port on 127.0.0.1 that nobody listens on at the moment; 0 when none was found.
unsigned short FreeLoopbackPort();

}  // namespace janus
