// convoke-recorder: records and streams meetings for a meeting server.
//   convoke-recorder [--config FILE] [--follow-parent]
// FILE defaults to recorder.yml in the working directory. With
// --follow-parent the service finishes its recordings and ends when the
// process that started it is gone (the meeting server running it embedded).
#include <csignal>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>

#include <unistd.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "lib/http/Server.hpp"
#include "lib/logging/Log.hpp"
#include "recorder/Recordings.hpp"
#include "recorder/Routes.hpp"
#include "recorder/Settings.hpp"

namespace {

struct Arguments {
    std::string config = "recorder.yml";
    bool followParent = false;
};

std::expected<Arguments, std::string> argumentsOf(int argc, char** argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A trailing --config without a file name fails this test and ends in the usage text; when
        // the option is repeated, the last file counts.
        if (arg == "--config" && i + 1 < argc)
            arguments.config = argv[++i];
        else if (arg == "--follow-parent")
            arguments.followParent = true;
        else
            return std::unexpected("usage: convoke-recorder [--config FILE] [--follow-parent]");
    }
    return arguments;
}

// Each wait arms the next one, so the check repeats every second until the timer is cancelled or
// the parent is gone. An orphaned process gets a new parent, so a changed getppid() shows that the
// old one has ended. The timer is held by reference and has to outlive the waits.
void watchParent(boost::asio::steady_timer& timer, pid_t parent, std::function<void()> stop) {
    timer.expires_after(std::chrono::seconds(1));
    timer.async_wait([&timer, parent, stop](const boost::system::error_code& ec) {
        if (ec) return;
        if (getppid() != parent) {
            LOG("the meeting server that started this service is gone; stopping");
            return stop();
        }
        watchParent(timer, parent, stop);
    });
}

}  // namespace

int main(int argc, char** argv) {
    const auto arguments = argumentsOf(argc, argv);
    if (!arguments) {
        std::cerr << arguments.error() << "\n";
        return 2;
    }
    const auto settings = recorder::loadSettings(arguments->config, recorder::processEnvironment);
    if (!settings) {
        std::cerr << "convoke-recorder: " << settings.error() << "\n";
        return 2;
    }
    // Not tested before use: loadSettings has already refused an address that does not parse.
    const auto address = http::parseListenAddress(settings->listen);
    // Without this, writing to a pipe or socket whose other end has closed would kill the service;
    // now the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    LOG("recorder settings", recorder::describe(*settings));

    boost::asio::io_context io;
    // One thread more than the allowed recordings: with a limit of 2, two blocking starts still
    // leave a third thread free.
    boost::asio::thread_pool workers(static_cast<std::size_t>(settings->maxParallel) + 1);
    auto recordings = std::make_unique<recorder::Recordings>(*settings);
    auto router = std::make_shared<http::Router>();
    recorder::mountRoutes(*router, {*settings, *recordings, workers});
    auto server = std::make_shared<http::Server>(io, router);
    if (auto listening = server->listen(address->first, address->second); !listening) {
        LOG_ERROR("recorder cannot listen on", settings->listen, ":", listening.error());
        return 1;
    }
    LOG("recorder listening on port", server->port());

    // io.stop() makes both io.run() calls below return without waiting for handlers still queued,
    // which lets main go on to finish the recordings.
    auto stop = [&] {
        server->stop();
        io.stop();
    };
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) stop();
    });
    boost::asio::steady_timer parentTimer(io);
    if (arguments->followParent) watchParent(parentTimer, getppid(), stop);

    server->start();
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
    // Recordings still running are finished into their files before the end.
    recordings->stopAll();
    // Waits for work already handed to the pool, so that none of it is still running when the
    // recordings are destroyed.
    workers.join();
    LOG("recorder stopped");
    return 0;
}
