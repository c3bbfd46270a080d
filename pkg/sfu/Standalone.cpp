/*
 * Runs one MediaServer as a whole process: reads the file named on the command line, serves until
 * the server stops and turns the outcome into the exit code. A watcher thread collects the stop
 * signals; the first asks for a graceful stop, the second for a forced one.
 */
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>

#include <pthread.h>

#include "pkg/logger/Log.hpp"
#include "pkg/sfu/MediaServer.hpp"
#include "pkg/sfu/Sfu.hpp"

namespace sfu {

namespace {

std::expected<std::string, std::string> configPath(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A last argument "--config" with no value after it matches neither form and ends in the
        // usage error.
        if (arg == "--config" && i + 1 < argc) return std::string(argv[i + 1]);
        if (arg.starts_with("--config=")) return std::string(arg.substr(9));
    }
    return std::unexpected("usage: sfu --config FILE");
}

}  // namespace

int RunStandalone(int argc, char** argv) {
    // Before any thread: SIGINT, SIGTERM and SIGQUIT go to the watcher below.
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A write to a closed connection then returns an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    auto path = configPath(argc, argv);
    if (!path) {
        LOG(path.error());
        logger::Flush();
        return 2;
    }
    std::ifstream in(*path);
    if (!in) {
        LOG("media server: cannot read " + *path);
        logger::Flush();
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    auto conf = ParseSfuConf(text.str());
    if (!conf) {
        LOG(conf.error());
        logger::Flush();
        return 1;
    }
    auto server = std::make_shared<MediaServer>(std::move(*conf));
    std::thread([weak = std::weak_ptr<MediaServer>(server), set] {
        for (bool force : {false, true}) {
            int signal = 0;
            while (sigwait(&set, &signal) != 0) {
            }
            LOGF("exit requested, shutting down signal={} force={}", signal, force);
            // Stop gets a thread of its own, so the watcher can take the second signal while a
            // graceful stop is still running.
            std::thread([weak, force] {
                if (auto alive = weak.lock()) alive->Stop(force);
            }).detach();
        }
    }).detach();
    auto served = server->Run();
    if (!served) LOG(served.error());
    logger::Flush();
    return served ? 0 : 1;
}

}  // namespace sfu
