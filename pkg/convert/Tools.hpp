#pragma once
// How the conversion tools are run: the platform that picks their command
// forms and the time one run may take. Read from the settings at each run.
#include <chrono>
#include <string>
#include <vector>

#include "lib/process/CapturedRun.hpp"

namespace convert {

// "win" or "linux" (the settings' OsPlatform).
std::string platform();

// One tool run with the time limit of the settings, its output captured.
std::expected<process::RunResult, std::string> runTool(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       bool searchPath);

// "program arg arg ...", for the log.
std::string commandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace convert
