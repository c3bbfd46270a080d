#pragma once
// The process's log under the names the rest of the server uses. The log
// itself (LOG, LOG_WARN, LOG_ERROR, LOGF, joining, escaping, line format,
// batching) is lib/logging; this package adds the log switch: the dated file
// under ./up/logger/ and the command line parsed on the way.
#include <string>

#include "lib/logging/Log.hpp"

namespace logger {

using logging::Flush;
using logging::join;
using logging::Level;
using logging::write;

// Creates ./up/logger/ and opens an unnamed file there now, which Init()
// names later: a server that is out of file descriptors by then still gets
// its log. Failures are left for Init() to report.
void PrepareFile();

// Switches the log to standard output plus the dated file under ./up/logger/
// (the one PrepareFile() opened, else opened now). Parses the command line
// first (see CommandLine.hpp). Returns false when the file cannot be opened;
// the caller stops the process.
bool Init();

// "file-" + local time as month-day-year-hour(12h)-minute + ".log".
std::string GetFilenameDate();

// Log file path chosen by Init(), empty before.
std::string CurrentLogPath();

}  // namespace logger
