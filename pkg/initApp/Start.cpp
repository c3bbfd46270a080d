#include "pkg/initApp/Start.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "pkg/Config/Config.hpp"
#include "pkg/logger/Log.hpp"

namespace initApp {

namespace {

void runOrSay(const std::function<void()>& step, const char* missing) {
    if (step)
        step();
    else
        LOG(missing);
}

void startMediaServerTask(const Modules& modules) {
    std::thread([modules] {
        if (Config::Get().SfuServer.Internal) {
            runOrSay(modules.startInternalSfu, "embedded media server is not part of this build");
        } else {
            runOrSay(modules.sfuRun, "external media server launcher is not part of this build");
        }
    }).detach();
}

void startDelayedLogSetup() {
    // The file is opened now, before the server listens: 3 seconds of
    // connections may have taken every descriptor there is.
    logger::PrepareFile();
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        if (!logger::Init()) {
            logger::Flush();
            std::_Exit(1);
        }
    }).detach();
}

}  // namespace

std::unique_ptr<Services> Start(const Modules& modules) {
    RaiseOpenFileLimit();
    (void)Config::Load();  // errors are logged by the load; the server goes on with what it read
    Config::WarnEmptySecrets(Config::Get());
    auto services = std::make_unique<Services>();
    startMediaServerTask(modules);
    std::thread(OptimizedRun).detach();
    startDelayedLogSetup();
    return services;
}

}  // namespace initApp
