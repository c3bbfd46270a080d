#include "lib/process/ChildProcess.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace process {

namespace {

// All the child needs, made before the fork: the child of a threaded process
// may only make async-signal-safe calls until its program runs (no
// allocation, no locks another thread may have held).
struct Launch {
    const char* program = nullptr;
    char* const* argv = nullptr;
    int outputFd = -1;
    ResourceLimits limits;
    pid_t parent = 0;
    int reportFd = -1;  // write end of the pipe that carries an errno if the start fails
};

[[noreturn]] void abandonStart(int reportFd, int error) {
    // The parent reads the number; nothing else can be done if that fails.
    [[maybe_unused]] const ssize_t written = ::write(reportFd, &error, sizeof error);
    ::_exit(127);
}

// Lowers a limit to `value` (never raises it above what is allowed).
bool lowerLimit(int resource, std::uint64_t value) {
    if (value == 0) return true;
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0) return false;
    const rlim_t wanted = static_cast<rlim_t>(value);
    if (limit.rlim_max == RLIM_INFINITY || wanted < limit.rlim_max) limit.rlim_max = wanted;
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(resource, &limit) == 0;
}

// Marks every descriptor from 3 on close-on-exec, the start report's pipe
// included, so that it closes exactly when the program starts.
void closeInheritedOnExec(int reportFd) {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11: close them one by one, up to the descriptor limit.
    rlimit files{};
    const long last = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                          ? static_cast<long>(files.rlim_cur)
                          : 65536;
    for (long fd = 3; fd < last; ++fd)
        if (fd != reportFd) ::close(static_cast<int>(fd));
}

[[noreturn]] void becomeChild(const Launch& launch) {
    ::setpgid(0, 0);
    // Dies with the thread that started it; if the parent died before the
    // request was made, the signal will never come, so the child goes now.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) abandonStart(launch.reportFd, errno);
    if (::getppid() != launch.parent) ::_exit(127);

    // The server ignores SIGPIPE and blocks SIGINT/SIGTERM for its signal
    // watcher; a program starts with the defaults.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) abandonStart(launch.reportFd, errno);
    const int output = launch.outputFd >= 0 ? launch.outputFd : null;
    if (::dup2(null, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0)
        abandonStart(launch.reportFd, errno);

    if (!lowerLimit(RLIMIT_AS, launch.limits.addressSpaceBytes) ||
        !lowerLimit(RLIMIT_FSIZE, launch.limits.fileSizeBytes) ||
        !lowerLimit(RLIMIT_CPU, launch.limits.cpuSeconds))
        abandonStart(launch.reportFd, errno);

    closeInheritedOnExec(launch.reportFd);
    ::execve(launch.program, launch.argv, environ);
    abandonStart(launch.reportFd, errno);
}

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string ExitStatus::text() const {
    if (signal == SIGKILL) return "signal: killed";
    if (signal != 0) return std::string("signal: ") + strsignal(signal);
    return "exit status " + std::to_string(code);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    pid_ = other.pid_;
    other.pid_ = -1;
    return *this;
}

std::string findOnPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    const std::string directories = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t from = 0;
    for (;;) {
        const std::size_t to = directories.find(':', from);
        std::string directory = directories.substr(from, to - from);
        if (directory.empty()) directory = ".";
        if (const std::string candidate = directory + "/" + name; isExecutableFile(candidate))
            return candidate;
        if (to == std::string::npos) return "";
        from = to + 1;
    }
}

std::expected<ChildProcess, std::string> ChildProcess::start(const std::string& path,
                                                             const std::vector<std::string>& args) {
    return start(path, args, SpawnOptions{});
}

std::expected<ChildProcess, std::string> ChildProcess::start(const std::string& path,
                                                             const std::vector<std::string>& args,
                                                             const SpawnOptions& options) {
    const std::string program = options.searchPath ? findOnPath(path) : path;
    if (program.empty()) return std::unexpected("fork/exec " + path + ": " + std::strerror(ENOENT));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    const Launch launch{.program = program.c_str(),
                        .argv = argv.data(),
                        .outputFd = options.outputFd,
                        .limits = options.limits,
                        .parent = ::getpid(),
                        .reportFd = report[1]};
    const pid_t pid = ::fork();
    if (pid == 0) becomeChild(launch);
    const int forkError = errno;
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return std::unexpected("fork/exec " + path + ": " + std::strerror(forkError));
    }
    // Nothing to read once the program runs (the pipe closed on exec); an
    // errno when the child could not get that far.
    int error = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    ChildProcess child(pid);
    if (n == static_cast<ssize_t>(sizeof error)) {
        (void)child.wait();
        return std::unexpected("fork/exec " + path + ": " + std::strerror(error));
    }
    return child;
}

std::expected<ExitStatus, std::string> ChildProcess::wait() {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(std::string("wait: ") + std::strerror(errno));
    ExitStatus result;
    if (WIFEXITED(status))
        result.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

std::expected<void, std::string> killGroup(pid_t pid) {
    return signalGroup(pid, SIGKILL);
}

std::expected<void, std::string> signalGroup(pid_t pid, int signal) {
    if (pid <= 0) return std::unexpected("no process");
    if (::kill(-pid, signal) != 0 && ::kill(pid, signal) != 0)
        return std::unexpected(std::string("kill: ") + std::strerror(errno));
    return {};
}

}  // namespace process
