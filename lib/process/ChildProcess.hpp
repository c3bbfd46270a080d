#pragma once
// A child process started in a process group of its own, so that stopping it
// reaches exactly the processes this server started and nothing else on the machine.
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

namespace process {

struct SpawnOptions {
    // Descriptor that becomes the child's standard output and standard error;
    // -1 connects both to /dev/null.
    int outputFd = -1;
    // Look `path` up on PATH when it holds no "/".
    bool searchPath = false;
};

struct ExitStatus {
    int code = 0;    // exit code when the child exited
    int signal = 0;  // signal number when the child was killed
    bool ok() const { return code == 0 && signal == 0; }
    std::string text() const;  // "exit status 3", "signal: killed"
};

class ChildProcess {
  public:
    // Starts `path` with `args` (without argv[0]); standard input, output and error
    // are connected to /dev/null.
    static std::expected<ChildProcess, std::string> start(const std::string& path,
                                                          const std::vector<std::string>& args);
    // The same, with the output and the program lookup of `options`.
    static std::expected<ChildProcess, std::string> start(const std::string& path,
                                                          const std::vector<std::string>& args,
                                                          const SpawnOptions& options);

    ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ~ChildProcess() = default;  // a running child is left running; callers decide

    pid_t pid() const { return pid_; }

    // Blocks until the child ends.
    std::expected<ExitStatus, std::string> wait();

  private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
};

// Sends SIGKILL to the process group led by `pid`.
std::expected<void, std::string> killGroup(pid_t pid);
// Sends `signal` to the process group led by `pid` (a graceful stop asks first).
std::expected<void, std::string> signalGroup(pid_t pid, int signal);

}  // namespace process
