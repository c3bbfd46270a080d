#pragma once
// Where the log's lines go. The log starts on the early output; the process
// swaps in its own outputs once it knows them (the log switch), tests swap in
// a capture. Swapping is safe while other threads log.
#include <vector>

#include <spdlog/common.h>

namespace logging {

// Standard error, each line with date and time only.
spdlog::sink_ptr makeEarlyOutput();

// Every line from now on goes to these outputs, and only to them.
void replaceOutputs(std::vector<spdlog::sink_ptr> outputs);

}  // namespace logging
