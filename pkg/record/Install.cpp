/*
 * Turns the configured request timeout into a time limit and hooks Parse and UserDisconnect into
 * the meeting runtime. The timeout is checked first, so a refused value returns the error with
 * neither the limit nor the hooks changed.
 */
#include "pkg/record/Install.hpp"

#include <fmt/format.h>

#include "pkg/Config/Config.hpp"
#include "pkg/Config/Seconds.hpp"
#include "pkg/meeting/Extensions.hpp"
#include "pkg/record/Record.hpp"
#include "pkg/record/Send.hpp"

namespace record {

std::expected<void, std::string> Install(meeting::Extensions& ext) {
    const double seconds = Config::Get().Recorder.RequestTimeout;
    const auto limit = Config::PositiveSeconds<std::chrono::milliseconds>(seconds);
    if (!limit)
        return std::unexpected(
            "recorder.request_timeout must be a positive number of seconds (the time limit of "
            "one attempt of a call to the recording service), not " +
            fmt::format("{}", seconds));
    SetRequestTimeLimit(*limit);

    ext.RecorderParse = Parse;
    ext.UserDisconnect = UserDisconnect;
    return {};
}

}  // namespace record
