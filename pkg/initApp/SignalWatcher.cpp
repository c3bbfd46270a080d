#include <csignal>
#include <cstdlib>
#include <thread>

#include <pthread.h>

#include "pkg/MeetService/MeetStore.hpp"
#include "pkg/initApp/Start.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/sqldb/ChatWriter.hpp"
#include "pkg/whiteboard/Services.hpp"

namespace initApp {

void StartSignalWatcher(const Modules& modules) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked here, before other threads exist, so every thread inherits the mask
    // and only the watcher receives the signals.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::thread([set, modules] {
        int signal = 0;
        while (sigwait(&set, &signal) != 0) {
        }
        if (modules.killSfu) modules.killSfu();
        KillOptimized();
        LOG(".................................. exit");
        LOG(signal == SIGINT ? "interrupt" : "terminated");
        // Rows already delivered to participants must not be lost with the process,
        // nor the last seconds of drawing on the boards.
        MeetService::VisitStore(
            [](MeetService::MeetStoreMd& store) { whiteboard::SaveNow(store.LiveMeetings()); });
        sqldb::FlushChatWriter();
        logger::Flush();
        // Work in flight is not waited for.
        std::_Exit(1);
    }).detach();
}

}  // namespace initApp
