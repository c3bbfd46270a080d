#pragma once
// A program the recording runs (display, sound server, browser, encoder), in
// a process group of its own. Watched without blocking, so one thread can
// look after all of a recording's programs; stopped by asking first (the
// encoder finishes its file on SIGINT) and killed with its group after a grace.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "lib/process/ChildProcess.hpp"

namespace recorder {

class Child {
  public:
    // `environment` is added to the service's own; output goes to `logFd`
    // (-1: nowhere). The program is looked up on PATH.
    static std::expected<Child, std::string> start(
        const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& environment, int logFd);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    ~Child();  // a child still running is killed with its group

    pid_t pid() const { return pid_; }
    // False once the child has ended (its status is then kept).
    bool running();
    std::optional<process::ExitStatus> status() const { return status_; }
    // Sends `signal` to the group, waits up to `grace` for the child to end,
    // then kills the group. True when it ended within the grace.
    bool stop(int signal, std::chrono::milliseconds grace);

  private:
    explicit Child(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
    std::optional<process::ExitStatus> status_;
};

}  // namespace recorder
