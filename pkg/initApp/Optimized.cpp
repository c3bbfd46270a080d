#include <atomic>

#include "lib/process/ChildProcess.hpp"
#include "pkg/Config/Config.hpp"
#include "pkg/initApp/Start.hpp"
#include "pkg/logger/Log.hpp"

namespace initApp {

namespace {
// Process id of the optimizer this server started; 0 when none runs.
std::atomic<pid_t> optimizerPid{0};

bool localOptimizerWanted() {
    const auto& wb = Config::Get().Whiteboard;
    return wb.Optimized && wb.OptimizedType != "node";
}
}  // namespace

void OptimizedRun() {
    LOG("optimized run mode : ", Config::Get().Whiteboard.Optimized);
    if (!localOptimizerWanted()) {
        LOG("optimized run auto mode : false ");
        return;
    }
    const std::string path =
        Config::Get().OsPlatform == "win" ? "./app/optimized.exe" : "./app/optimized";
    // This task's thread waits for the child, so the child's death signal
    // (sent when the starting thread ends) comes only with the server's end.
    auto child = process::ChildProcess::start(path, {});
    if (!child) {
        LOG(child.error() + ": ");
        return;
    }
    optimizerPid = child->pid();
    auto status = child->wait();
    optimizerPid = 0;
    if (!status)
        LOG(status.error() + ": ");
    else if (!status->ok())
        LOG(status->text() + ": ");
}

void KillOptimized() {
    if (!localOptimizerWanted()) {
        LOG("optimized run auto mode : false ");
        return;
    }
    if (Config::Get().OsPlatform == "win") return;
    // Only the optimizer this process started (and its process group) is stopped.
    if (auto killed = process::killGroup(optimizerPid.load()); !killed) LOG(killed.error() + ": ");
}

}  // namespace initApp
