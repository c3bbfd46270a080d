#pragma once
// The text of a line in the log file and on standard output:
// "2006/01/02 15:04:05 File.cpp:12: message\n", in local time.
#include <memory>

#include <spdlog/formatter.h>

namespace logging {

// The same text as an spdlog pattern.
inline constexpr const char* kLinePattern = "%Y/%m/%d %H:%M:%S %s:%#: %v";

// Writes kLinePattern's text without the general pattern formatter (a good
// share of the cost of a line on busy request paths), the date and time made
// once a second.
std::unique_ptr<spdlog::formatter> MakeLineFormatter();

}  // namespace logging
