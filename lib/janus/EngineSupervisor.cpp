/*
 * Keeps one engine process alive from a dedicated thread. supervise loops over choosing a port,
 * writing the configuration, starting the child, waiting for it to end and sleeping for the
 * back-off, until stopping_ is set. Other threads see the child through the atomics pid_ and
 * port_, which are 0 between runs. Stop sets the flag, signals the process group and waits on
 * changed_ until the loop has cleared running_.
 */
#include "lib/janus/EngineSupervisor.hpp"

#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/logging/Log.hpp"
#include "lib/process/ChildProcess.hpp"

namespace janus {

unsigned short FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel to pick a free port; getsockname below reads back which one it was.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    unsigned short port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

EngineSupervisor::EngineSupervisor(SupervisorOptions options) : options_(std::move(options)) {}

EngineSupervisor::~EngineSupervisor() {
    Stop(true);
    // Stop returns once running_ is false, but the thread may still be releasing the mutex; the
    // join keeps the members alive until it is done.
    if (thread_.joinable()) thread_.join();
}

void EngineSupervisor::Start() {
    {
        std::lock_guard lock(mutex_);
        // Set before the thread exists, so a Stop that comes right after Start waits for the loop
        // instead of finding nothing running.
        running_ = true;
    }
    thread_ = std::thread([this] { supervise(); });
}

bool EngineSupervisor::waitUnlessStopping(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    // True means the whole delay passed without a stop. Other notifications on changed_ do not cut
    // it short, since the predicate looks at stopping_ alone.
    return !changed_.wait_for(lock, delay, [this] { return stopping_.load(); });
}

void EngineSupervisor::supervise() {
    auto backoff = options_.firstBackoff;
    while (!stopping_) {
        EngineConfig config = options_.config;
        config.apiPort = FreeLoopbackPort();
        auto child = [&]() -> std::expected<process::ChildProcess, std::string> {
            if (auto written = WriteEngineConfig(config); !written)
                return std::unexpected(written.error());
            // Started and waited for on this thread, which outlives it: the
            // engine is killed if the thread, or the server, ends first.
            return process::ChildProcess::start(
                options_.executable,
                {"-C", config.folder + "/janus.jcfg", "-F", config.folder, "-N"});
        }();
        const auto started = std::chrono::steady_clock::now();
        std::string ended;
        if (child) {
            // Published before stopping_ is read again: a concurrent Stop either finds this pid or
            // has set the flag in time for the check below.
            pid_ = child->pid();
            port_ = config.apiPort;
            LOG("media engine started: pid", child->pid(), "api port", config.apiPort);
            // A stop requested while the child was being started is carried out now.
            if (stopping_) process::signalGroup(child->pid(), SIGTERM);
            auto status = child->wait();
            port_ = 0;
            pid_ = 0;
            changed_.notify_all();
            ended = status ? status->text() : status.error();
        } else {
            ended = child.error();
        }
        if (stopping_) break;
        if (std::chrono::steady_clock::now() - started >= options_.healthyRun)
            backoff = options_.firstBackoff;
        const int restart = ++restarts_;
        LOG_WARN("media engine ended (" + ended + "); restart", restart, "in", backoff.count(),
                 "ms");
        if (!waitUnlessStopping(backoff)) break;
        // With the defaults the waits run 500, 1000, 2000, 4000, 8000, 16000 and then 30000 ms,
        // where 32000 is capped.
        backoff = std::min(backoff * 2, options_.maxBackoff);
    }
    std::lock_guard lock(mutex_);
    running_ = false;
    changed_.notify_all();
}

void EngineSupervisor::Stop(bool force) {
    {
        std::lock_guard lock(mutex_);
        // Changed under the mutex so that a thread about to sleep in waitUnlessStopping cannot
        // miss the notification.
        stopping_ = true;
    }
    changed_.notify_all();
    if (const pid_t pid = pid_.load(); pid > 0) {
        if (force)
            process::killGroup(pid);
        else
            process::signalGroup(pid, SIGTERM);
    }
    std::unique_lock lock(mutex_);
    // running_ turns false when the loop ends, not merely the child; past the grace period the
    // group is killed and the wait goes on without a limit.
    if (!force && !changed_.wait_for(lock, options_.gracefulStop, [this] { return !running_; })) {
        lock.unlock();
        KillNow();
        lock.lock();
    }
    changed_.wait(lock, [this] { return !running_; });
}

void EngineSupervisor::KillNow() {
    if (const pid_t pid = pid_.load(); pid > 0) process::killGroup(pid);
}

}  // namespace janus
