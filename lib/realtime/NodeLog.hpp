#pragma once
// The node's own log entries. Entries at or above the node's level go to the
// log handler of the node options; StandardLogHandler copies them into the
// standard log as "<message>: map[<key>:<value> ...]".
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace realtime {

enum class LogLevel { trace, debug, info, warn, error, none };

struct LogEntry {
    LogLevel level = LogLevel::info;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
};

using LogHandler = std::function<void(const LogEntry&)>;

// The fields as a map in key order: "map[client:c1 user:u1]".
std::string FormatLogFields(const std::vector<std::pair<std::string, std::string>>& fields);

// Writes "{message}: {fields}" to the standard log.
void StandardLogHandler(const LogEntry& entry);

}  // namespace realtime
