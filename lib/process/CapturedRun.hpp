#pragma once
// Runs a tool to its end and keeps what it printed: standard output and
// standard error go into one pipe, read while the tool runs, so that a chatty
// tool never blocks on a full pipe. The tool runs in a process group of its
// own; when it is still running at the time limit the whole group is killed
// (office suites start helpers that would otherwise outlive it).
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "lib/process/ChildProcess.hpp"

namespace process {

struct RunOptions {
    // Zero: no limit.
    std::chrono::milliseconds timeLimit{0};
    // The output kept; the rest is read and dropped.
    std::size_t outputLimit = 64 * 1024;
    // Look the program up on PATH when its name holds no "/".
    bool searchPath = false;
    // Set in the tool's process; what it starts inherits them.
    ResourceLimits limits{};
};

struct RunResult {
    ExitStatus status;
    std::string output;  // standard output and standard error, interleaved
    bool timedOut = false;
    bool ok() const { return !timedOut && status.ok(); }
    // "exit status 1", "signal: killed", or "time limit of 120s passed".
    std::string errorText() const;
};

// The tool's outcome; an error only when it could not be started or waited for.
std::expected<RunResult, std::string> runCaptured(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const RunOptions& options = {});

}  // namespace process
