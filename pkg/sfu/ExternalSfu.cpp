#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "lib/process/ChildProcess.hpp"
#include "pkg/Config/Config.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/sfu/MediaServer.hpp"
#include "pkg/sfu/Sfu.hpp"

namespace sfu {

namespace {

// Process id of the media server process this server started; 0 when none runs.
std::atomic<pid_t> externalPid{0};
// How long the media server process may take to stop its engine on SIGTERM.
constexpr auto kExternalGrace = std::chrono::seconds(3);

bool autoRun() {
    return Config::Get().SfuServer.Run == "auto";
}

}  // namespace

void SfuRun() {
    LOG("sfu run mode : ", Config::Get().SfuServer.Run);
    if (!autoRun()) {
        LOG("sfu run auto mode : false ");
        return;
    }
    if (Config::Get().OsPlatform == "win") {
        LOG("sfu run: ./app/sfu.exe is not started by this build");
        return;
    }
    // This task's thread waits for the child, so the child's death signal
    // (sent when the starting thread ends) comes only with the server's end.
    auto child = process::ChildProcess::start("./app/sfu", {"--config", "./app/sfu.yaml"});
    if (!child) {
        LOG(child.error() + ": ");
        return;
    }
    externalPid = child->pid();
    auto status = child->wait();
    externalPid = 0;
    if (!status)
        LOG(status.error() + ": ");
    else if (!status->ok())
        LOG(status->text() + ": ");
}

void KillSfu() {
    // The embedded server's engine is this process's child whatever SfuServer.Run says.
    if (auto server = RunningMediaServer()) server->KillEngine();
    if (!autoRun()) {
        LOG("sfu run auto mode : false ");
        return;
    }
    if (Config::Get().OsPlatform == "win") return;
    const pid_t pid = externalPid.load();
    if (pid <= 0) return;
    // Only the process this server started (and its process group). It is asked
    // first, so that it can stop the engine it started in turn.
    if (auto asked = process::signalGroup(pid, SIGTERM); !asked) {
        LOG(asked.error() + ": ");
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kExternalGrace;
    while (externalPid.load() == pid && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (externalPid.load() == pid)
        if (auto killed = process::killGroup(pid); !killed) LOG(killed.error() + ": ");
}

}  // namespace sfu
