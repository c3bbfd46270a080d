#include "pkg/logger/Log.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace logger {

namespace {

// Before Init() the log goes to standard error with date and time only; Init()
// swaps the children of this sink while other threads may be logging.
struct Backend {
    std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout;
    std::shared_ptr<spdlog::logger> log;

    Backend() {
        auto early = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        early->set_pattern("%Y/%m/%d %H:%M:%S %v");
        fanout = std::make_shared<spdlog::sinks::dist_sink_mt>(std::vector<spdlog::sink_ptr>{early});
        log = std::make_shared<spdlog::logger>("convoke", fanout);
        log->set_level(spdlog::level::trace);
        log->flush_on(spdlog::level::trace);
    }
};

Backend& backend() {
    static Backend instance;
    return instance;
}

spdlog::level::level_enum toSpd(Level level) {
    switch (level) {
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

}  // namespace

void write(const char* file, int line, Level level, std::string_view message) {
    backend().log->log(spdlog::source_loc{file, line, ""}, toSpd(level), message);
}

void Flush() { backend().log->flush(); }

namespace detail_sinks {
void replaceSinks(std::vector<spdlog::sink_ptr> sinks) { backend().fanout->set_sinks(std::move(sinks)); }
}  // namespace detail_sinks

}  // namespace logger
