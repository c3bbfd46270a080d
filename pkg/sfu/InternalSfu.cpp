#include <csignal>
#include <memory>
#include <thread>

#include <pthread.h>

#include "pkg/logger/Log.hpp"
#include "pkg/sfu/MediaServer.hpp"
#include "pkg/sfu/MeetingSeatPermissions.hpp"
#include "pkg/sfu/Sfu.hpp"

namespace sfu {

void BlockStopSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

// The first SIGQUIT stops the server gracefully, the second at once; then the
// task ends. It holds the server only while a stop runs, so that the server is
// released once it has stopped.
void watchStopSignal(std::weak_ptr<MediaServer> weak) {
    std::thread([weak] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGQUIT);
        for (bool force : {false, true}) {
            int signal = 0;
            while (sigwait(&set, &signal) != 0) {
            }
            LOGF("exit requested, shutting down signal={} force={}", "quit", force);
            std::thread([weak, force] {
                if (auto alive = weak.lock()) alive->Stop(force);
            }).detach();
        }
    }).detach();
}

}  // namespace

void StartInternalSfu() {
    auto conf = loadSfuConf();
    if (!conf) return;
    conf->logLevel = "ERROR";
    auto server =
        std::make_shared<MediaServer>(std::move(*conf), std::make_shared<MeetingSeatPermissions>());
    watchStopSignal(server);
    if (auto served = server->Run(); !served) LOG(served.error());
}

}  // namespace sfu
