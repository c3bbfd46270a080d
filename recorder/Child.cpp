/*
 * Starts a program through env and then follows it by process id alone. running() polls without
 * blocking and keeps the exit status once the child is reaped; stop() builds on it, signalling the
 * group and polling until the grace runs out. Moving hands over the process id, so one object at a
 * time answers for the child.
 */
#include "recorder/Child.hpp"

#include <csignal>
#include <thread>
#include <utility>

#include <sys/wait.h>

namespace recorder {

std::expected<Child, std::string> Child::start(
    const std::string& program, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& environment, int logFd) {
    // env(1) adds the variables, so each recording's programs find its own
    // display and sound server while the service's environment stays as it is.
    std::vector<std::string> envArgs;
    for (const auto& [name, value] : environment) envArgs.push_back(name + "=" + value);
    envArgs.push_back(program);
    envArgs.insert(envArgs.end(), args.begin(), args.end());
    process::SpawnOptions options;
    options.outputFd = logFd;
    options.searchPath = true;
    auto started = process::ChildProcess::start("env", envArgs, options);
    if (!started) return std::unexpected(program + ": " + started.error());
    return Child(started->pid());
}

// The source is left with -1, so its destructor finds nothing running and signals nobody.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::move(other.status_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // With no grace the polling loop in stop() is skipped and the group is killed at once.
        if (running()) stop(SIGKILL, std::chrono::milliseconds(0));
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::move(other.status_);
    }
    return *this;
}

Child::~Child() {
    if (running()) stop(SIGTERM, std::chrono::milliseconds(2000));
}

bool Child::running() {
    // A stored status means the child was already reaped; its number may since belong to another
    // process, so it is not waited for again.
    if (pid_ <= 0 || status_) return false;
    int raw = 0;
    const pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == 0) return true;
    process::ExitStatus status;
    if (done == pid_ && WIFSIGNALED(raw))
        status.signal = WTERMSIG(raw);
    else if (done == pid_)
        status.code = WEXITSTATUS(raw);
    else
        status.code = -1;  // not ours to wait for any more
    status_ = status;
    return false;
}

bool Child::stop(int signal, std::chrono::milliseconds grace) {
    if (!running()) return true;
    process::signalGroup(pid_, signal);
    const auto until = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < until) {
        if (!running()) {
            // Helpers the program left behind go with it.
            process::killGroup(pid_);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    process::killGroup(pid_);
    int raw = 0;
    // After the kill this wait may block; it reaps the child so that no zombie stays behind.
    waitpid(pid_, &raw, 0);
    process::ExitStatus status;
    status.signal = SIGKILL;
    status_ = status;
    return false;
}

}  // namespace recorder
