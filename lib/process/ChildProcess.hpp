#pragma once
// A child process started in a process group of its own, so that stopping it
// reaches exactly the processes this server started and nothing else on the machine.
//
// The child keeps nothing of the server but its standard descriptors: every
// other descriptor (listening sockets, client connections, database sessions)
// is closed before the program starts, so that a child outliving the server
// cannot hold its port. The child is killed (SIGKILL) when the thread that
// started it ends, the server's death included: start a child from a thread
// that waits for it, as every caller here does (the engine supervisor, the
// optimizer and media server tasks, the conversion workers).
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <sys/types.h>

namespace process {

// Resource limits set in the child before its program starts; 0: unchanged.
struct ResourceLimits {
    std::uint64_t addressSpaceBytes = 0;  // RLIMIT_AS: allocations beyond it fail
    std::uint64_t fileSizeBytes = 0;      // RLIMIT_FSIZE: a larger write ends it (SIGXFSZ)
    std::uint64_t cpuSeconds = 0;         // RLIMIT_CPU: more processor time ends it (SIGXCPU)
};

struct SpawnOptions {
    // Descriptor that becomes the child's standard output and standard error;
    // -1 connects both to /dev/null.
    int outputFd = -1;
    // Look `path` up on PATH when it holds no "/".
    bool searchPath = false;
    ResourceLimits limits{};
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
    // The same, with the output, program lookup and limits of `options`. A
    // program that cannot be run (missing, not executable) is an error here.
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

// The first executable `name` in the directories of PATH; `name` itself when
// it holds a "/"; empty when none is found.
std::string findOnPath(const std::string& name);

}  // namespace process
