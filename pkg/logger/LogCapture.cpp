/*
 * Collects the log in memory while a LogCapture lives. The constructor makes its sink the log's
 * only one, and text() returns all that has been written since. The destructor installs a standard
 * error sink, not the sinks that were there before.
 */
#include "pkg/logger/LogCapture.hpp"

#include <mutex>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace logger {

namespace detail_sinks {
void replaceSinks(std::vector<spdlog::sink_ptr> sinks);
}

struct LogCapture::State {
    std::ostringstream stream;
    // Declared after the stream because it keeps a reference to it.
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink =
        std::make_shared<spdlog::sinks::ostream_sink_mt>(stream, true);
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    state_->sink->set_pattern("%v");
    detail_sinks::replaceSinks({state_->sink});
}

LogCapture::~LogCapture() {
    auto early = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    early->set_pattern("%Y/%m/%d %H:%M:%S %v");
    detail_sinks::replaceSinks({early});
}

std::string LogCapture::text() const {
    state_->sink->flush();
    // ostream_sink_mt guards writes with its own mutex; reading happens between statements in tests.
    return state_->stream.str();
}

}  // namespace logger
