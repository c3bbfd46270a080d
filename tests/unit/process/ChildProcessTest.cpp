/*
 * Checks what a started child inherits and how it ends: its descriptors, signal state, resource
 * limits, its death along with its parent, and the errors of a start that fails. The tests put
 * this process into the awkward state first, with open sockets, blocked signals or a forked middle
 * process, then start real programs and look at them through /proc, ulimit or waitpid. State of
 * the whole process, such as the signal mask and the subreaper flag, is put back afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/process/CapturedRun.hpp"
#include "lib/process/ChildProcess.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A TCP socket listening on a free loopback port, opened the way a library
// that knows nothing of children opens it: without close-on-exec.
struct Listener {
    int fd = -1;
    unsigned short port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Port 0 lets the kernel choose a free port, which getsockname then reports. If a step
        // fails, port stays 0, and the test checks for that.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd, 4) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~Listener() { close(); }
    // Can be called twice: fd becomes -1, so the destructor does not close a number that may have
    // been reused by then. The port is kept for later checks.
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Whether a new socket can listen on the port (no SO_REUSEADDR: a socket
// still open anywhere on the port makes this fail).
bool canListenOn(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

TEST(ChildProcess, KeepsNoDescriptorOfTheServerButItsStandardOnes) {
    Listener listener;
    ASSERT_GT(listener.port, 0);
    const std::string marker = (fs::temp_directory_path() / "child-fd-marker").string();
    // Opened without O_CLOEXEC, so a plain fork and exec would hand it on. Its path is what
    // readlink would show in the child's list.
    const int file = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    // The child lists the targets of its own descriptors; readlink is a child of its own.
    auto run = process::runCaptured(
        "/bin/sh", {"-c", "for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink $f)\"; done"});
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->ok()) << run->output;
    EXPECT_EQ(run->output.find("socket:"), std::string::npos) << run->output;
    EXPECT_EQ(run->output.find(marker), std::string::npos) << run->output;
    // The child's input is /dev/null, and both its output streams are pipes.
    for (const char* standard : {"0 /dev/null", "1 pipe:", "2 pipe:"})
        EXPECT_NE(run->output.find(standard), std::string::npos) << standard << run->output;

    // The symptom: a child still running must not keep the server's port once
    // the server has let it go.
    auto child = process::ChildProcess::start("/bin/sleep", {"30"});
    ASSERT_TRUE(child) << child.error();
    listener.close();
    // The child sleeps for 30 s, so it is still running here; a copy of the socket in it would
    // make the bind fail.
    EXPECT_TRUE(canListenOn(listener.port));
    // Killed before the wait, which would otherwise last until the sleep ends.
    process::killGroup(child->pid());
    (void)child->wait();
    ::close(file);
    fs::remove(marker);
}

TEST(ChildProcess, DiesWithTheProcessThatStartedIt) {
    // Orphans come back to this process, so that their end can be waited for.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Carries the grandchild's pid from the middle process to this one.
    int pids[2];
    ASSERT_EQ(::pipe(pids), 0);
    const pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        // The stand-in for the server: starts a long child, says which, waits.
        auto child = process::ChildProcess::start("/bin/sleep", {"60"});
        // A failed start is sent as -1, which the check for a positive pid catches.
        const pid_t pid = child ? child->pid() : -1;
        [[maybe_unused]] auto n = ::write(pids[1], &pid, sizeof pid);
        // The middle process must neither run on into the rest of the test nor exit by itself; it
        // stays until it is killed.
        for (;;) ::pause();
    }
    ::close(pids[1]);
    pid_t grandchild = -1;
    // This process has closed its own write end, so if the middle process dies early, the read
    // sees the end of the pipe instead of hanging.
    ASSERT_EQ(::read(pids[0], &grandchild, sizeof grandchild),
              static_cast<ssize_t>(sizeof grandchild));
    ::close(pids[0]);
    ASSERT_GT(grandchild, 0);
    ::kill(middle, SIGKILL);
    ::waitpid(middle, nullptr, 0);

    int status = 0;
    pid_t reaped = 0;
    // Waits up to 500 × 20 ms = 10 s, far less than the 60 s sleep, so a child that ends in time
    // did not simply finish.
    for (int i = 0; i < 500 && reaped == 0; ++i) {
        reaped = ::waitpid(grandchild, &status, WNOHANG);
        if (reaped == 0) std::this_thread::sleep_for(20ms);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    // Leaves no sleeping process behind when the test is about to fail.
    if (reaped == 0) ::kill(grandchild, SIGKILL);
    ASSERT_EQ(reaped, grandchild) << "the child outlived its parent";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(ChildProcess, StartsWithDefaultSignalsAndTheLimitsItWasGiven) {
    // The server ignores SIGPIPE and blocks the termination signals in every thread.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &before);
    // An ignored signal and the signal mask both survive exec, so the child would inherit them
    // unless they were reset. grep is started directly and reads its own status, with no shell
    // between to alter it. Both settings are restored before the first assertion, so a failure
    // cannot leave them changed.
    auto signals = process::runCaptured("/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"});
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_TRUE(signals) << signals.error();
    EXPECT_EQ(signals->output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

    struct Case {
        process::ResourceLimits limits;
        std::string query;
        std::string shown;
    };
    // The shell reports limits in its own units: 256 << 20 bytes / 1024 = 262144, and 1 << 20
    // bytes / 512 = 2048. The last case sets no limit and expects none.
    const std::vector<Case> cases = {
        {{.addressSpaceBytes = 256u << 20}, "ulimit -v", "262144\n"},  // KiB
        {{.fileSizeBytes = 1u << 20}, "ulimit -f", "2048\n"},          // 512-byte blocks
        {{.cpuSeconds = 7}, "ulimit -t", "7\n"},
        {{}, "ulimit -t", "unlimited\n"},
    };
    for (const auto& c : cases) {
        auto run = process::runCaptured("/bin/sh", {"-c", c.query}, {.limits = c.limits});
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->output, c.shown) << c.query;
    }
}

TEST(ChildProcess, AFileLargerThanItsLimitEndsTheWriter) {
    const fs::path out = fs::temp_directory_path() / ("child-fsize-" + std::to_string(::getpid()));
    // exec turns the shell into head, so the signal ends the started process itself; a shell in
    // between would report its child's death as an exit code.
    auto run =
        process::runCaptured("/bin/sh", {"-c", "exec head -c 100000 /dev/zero > " + out.string()},
                             {.limits = {.fileSizeBytes = 4096}});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status.signal, SIGXFSZ) << run->errorText();
    // The write that crosses the limit is cut at 4096 bytes; the next one raises SIGXFSZ.
    EXPECT_EQ(fs::file_size(out), 4096u);
    fs::remove(out);
}

TEST(ChildProcess, AProgramThatCannotRunIsAnErrorOfTheStart) {
    struct Case {
        std::string program;
        bool searchPath;
        std::string error;
    };
    const std::string plain =
        (fs::temp_directory_path() / ("not-a-program-" + std::to_string(::getpid()))).string();
    {
        // fopen creates the file without execute permission, which exec refuses even for root.
        std::FILE* f = std::fopen(plain.c_str(), "w");
        std::fclose(f);
    }
    const std::vector<Case> cases = {
        {"/nonexistent/tool", false, "fork/exec /nonexistent/tool: No such file or directory"},
        {"no-such-tool-anywhere", true,
         "fork/exec no-such-tool-anywhere: No such file or directory"},
        {plain, false, "fork/exec " + plain + ": Permission denied"},
        {"/tmp", false, "fork/exec /tmp: Permission denied"},
    };
    for (const auto& c : cases) {
        auto child = process::ChildProcess::start(c.program, {}, {.searchPath = c.searchPath});
        // The failure must come back from start itself, not as a child that exits at once.
        ASSERT_FALSE(child) << c.program;
        EXPECT_EQ(child.error(), c.error);
    }
    fs::remove(plain);
    EXPECT_FALSE(process::findOnPath("sh").empty());
    // A name with a slash is returned as it stands, without a search.
    EXPECT_EQ(process::findOnPath("./relative/tool"), "./relative/tool");
}

}  // namespace
