/*
 * Puts an in-memory sink in place of the log's outputs on construction and the early
 * standard-error output on destruction; text() reads what the stream has gathered.
 */
#include "lib/logging/LogCapture.hpp"

#include <mutex>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "lib/logging/Outputs.hpp"

namespace logging {

struct LogCapture::State {
    std::ostringstream stream;
    // Declared after the stream, which its constructor takes by reference.
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink =
        std::make_shared<spdlog::sinks::ostream_sink_mt>(stream, true);
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    state_->sink->set_pattern("%v");
    replaceOutputs({state_->sink});
}

LogCapture::~LogCapture() {
    replaceOutputs({makeEarlyOutput()});
}

std::string LogCapture::text() const {
    state_->sink->flush();
    // ostream_sink_mt guards writes with its own mutex; tests read between statements.
    return state_->stream.str();
}

}  // namespace logging
