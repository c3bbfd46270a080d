#include "lib/process/CapturedRun.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace process {

namespace {

using Clock = std::chrono::steady_clock;

class Pipe {
  public:
    Pipe() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~Pipe() {
        closeWrite();
        if (fds_[0] >= 0) ::close(fds_[0]);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool ok() const { return fds_[0] >= 0; }
    int read() const { return fds_[0]; }
    int write() const { return fds_[1]; }
    void closeWrite() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

  private:
    int fds_[2];
};

// Appends what is readable now; false once the pipe has no writer left.
bool drain(int fd, std::string& output, std::size_t limit) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            const std::size_t room = limit > output.size() ? limit - output.size() : 0;
            output.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// Whether the child has ended, without reaping it: its process group stays
// reserved until it is reaped, so the group can still be signalled safely.
bool ended(pid_t pid) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == pid;
        if (errno != EINTR) return true;  // nothing to wait for: treat as ended
    }
}

}  // namespace

std::string RunResult::errorText() const {
    if (timedOut) return "time limit passed, process group killed";
    return status.text();
}

std::expected<RunResult, std::string> runCaptured(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const RunOptions& options) {
    Pipe pipe;
    if (!pipe.ok()) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    ::fcntl(pipe.read(), F_SETFL, ::fcntl(pipe.read(), F_GETFL) | O_NONBLOCK);
    auto child = ChildProcess::start(
        program, args,
        SpawnOptions{
            .outputFd = pipe.write(), .searchPath = options.searchPath, .limits = options.limits});
    pipe.closeWrite();
    if (!child) return std::unexpected(child.error());

    RunResult result;
    const bool limited = options.timeLimit.count() > 0;
    const auto deadline = Clock::now() + options.timeLimit;
    bool open = true;
    for (;;) {
        auto wait = std::chrono::milliseconds(open ? 100 : 20);
        if (limited) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            wait = std::clamp(left, std::chrono::milliseconds(0), wait);
        }
        if (open) {
            pollfd watch{pipe.read(), POLLIN, 0};
            if (::poll(&watch, 1, static_cast<int>(wait.count())) > 0)
                open = drain(pipe.read(), result.output, options.outputLimit);
        } else {
            ::usleep(static_cast<useconds_t>(wait.count()) * 1000);
        }
        if (ended(child->pid())) {
            if (open) drain(pipe.read(), result.output, options.outputLimit);
            break;
        }
        if (limited && Clock::now() >= deadline) {
            result.timedOut = true;
            break;
        }
    }
    // Helpers the tool left behind (or the whole group at the time limit) go
    // with it; the group is still reserved by the unreaped child.
    ::kill(-child->pid(), SIGKILL);
    auto status = child->wait();
    if (!status) return std::unexpected(status.error());
    result.status = *status;
    return result;
}

}  // namespace process
