#include "lib/logging/Log.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "lib/logging/LineEscape.hpp"
#include "lib/logging/Outputs.hpp"

namespace logging {

namespace {

// How long an ordinary line may wait in the buffers. Writing every line at
// once costs system calls per line, which busy request paths that log each
// request cannot afford; warnings and errors are still written at once, and
// every exit path flushes. Short, so that a line of a busy server that missed
// the console's immediate budget (ConsoleAndFileSink.hpp) is not late by much.
constexpr auto kFlushInterval = std::chrono::milliseconds(20);

// The log starts on the early output; replaceOutputs swaps the children of the
// fan-out sink while other threads may be logging.
struct Backend {
    std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout;
    std::shared_ptr<spdlog::logger> log;
    std::mutex flusherMutex;
    std::condition_variable_any flusherWake;
    std::jthread flusher;  // last: stopped and joined before the logger goes

    Backend() {
        fanout = std::make_shared<spdlog::sinks::dist_sink_mt>(
            std::vector<spdlog::sink_ptr>{makeEarlyOutput()});
        log = std::make_shared<spdlog::logger>("convoke", fanout);
        log->set_level(spdlog::level::trace);
        log->flush_on(spdlog::level::warn);
        flusher = std::jthread([this](std::stop_token stop) {
            std::unique_lock lock(flusherMutex);
            while (!flusherWake.wait_for(lock, stop, kFlushInterval, [] { return false; })) {
                if (stop.stop_requested()) break;
                log->flush();
            }
            log->flush();
        });
    }
};

Backend& backend() {
    static Backend instance;
    return instance;
}

spdlog::level::level_enum toSpd(Level level) {
    switch (level) {
        case Level::debug:
            return spdlog::level::debug;
        case Level::info:
            return spdlog::level::info;
        case Level::warn:
            return spdlog::level::warn;
        case Level::error:
            return spdlog::level::err;
    }
    return spdlog::level::info;
}

}  // namespace

void write(const char* file, int line, Level level, std::string_view message) {
    // Escaped here, once, so that no statement can write more than one line.
    if (HasControl(message)) {
        const std::string escaped = EscapeControl(message);
        backend().log->log(spdlog::source_loc{file, line, ""}, toSpd(level),
                           std::string_view(escaped));
        return;
    }
    backend().log->log(spdlog::source_loc{file, line, ""}, toSpd(level), message);
}

void Flush() {
    backend().log->flush();
}

spdlog::sink_ptr makeEarlyOutput() {
    auto early = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    early->set_pattern("%Y/%m/%d %H:%M:%S %v");
    return early;
}

void replaceOutputs(std::vector<spdlog::sink_ptr> outputs) {
    backend().fanout->set_sinks(std::move(outputs));
}

}  // namespace logging
