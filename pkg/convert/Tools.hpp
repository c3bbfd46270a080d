#pragma once
// How the conversion tools are run: the platform that picks their command
// forms, the bounds of one run, and the sandbox every run goes into. Read
// from the settings at each run.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/process/CapturedRun.hpp"
#include "pkg/convert/Sandbox.hpp"

namespace convert {

// "win" or "linux" (the settings' OsPlatform).
std::string platform();

// The bounds of the upload_file section, a non-positive value read as its default.
struct ConversionLimits {
    std::chrono::seconds time{120};
    int maxPages = 500;
    std::uint64_t memoryBytes = std::uint64_t{2048} << 20;
    std::uint64_t fileSizeBytes = std::uint64_t{512} << 20;
    std::uint64_t maxPagePixels = 16'777'216;
};
ConversionLimits conversionLimits();

// One tool run inside the sandbox with `view`, bounded in time, memory and
// file size, its output captured. `program` is looked up on PATH when it holds
// no "/". An error when the sandbox is not installed: tools never run outside it.
std::expected<process::RunResult, std::string> runTool(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       const SandboxView& view);

// "program arg arg ...", for the log.
std::string commandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace convert
