#include "lib/process/ChildProcess.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace process {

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

std::expected<ChildProcess, std::string> ChildProcess::start(const std::string& path,
                                                             const std::vector<std::string>& args) {
    return start(path, args, SpawnOptions{});
}

std::expected<ChildProcess, std::string> ChildProcess::start(const std::string& path,
                                                             const std::vector<std::string>& args,
                                                             const SpawnOptions& options) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) {
        if (fd != 0 && options.outputFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, options.outputFd, fd);
        else
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                             fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes,
                               &none);  // the server blocks SIGINT/SIGTERM; the child must not
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = options.searchPath
                 ? posix_spawnp(&pid, path.c_str(), &actions, &attributes, argv.data(), environ)
                 : posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return std::unexpected("fork/exec " + path + ": " + std::strerror(rc));
    return ChildProcess(pid);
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
