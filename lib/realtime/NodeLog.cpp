/*
 * Turns a log entry into one line of the standard log, its fields written as a bracketed map in
 * key order.
 */
#include "lib/realtime/NodeLog.hpp"

#include <algorithm>

#include "lib/logging/Log.hpp"

namespace realtime {

std::string FormatLogFields(const std::vector<std::pair<std::string, std::string>>& fields) {
    auto sorted = fields;
    // Sorts a copy, so the entry keeps its order; being stable, it leaves fields with equal keys
    // in the order given.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "map[";
    bool first = true;
    for (const auto& [key, value] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        out += value;
    }
    out += ']';
    return out;
}

void StandardLogHandler(const LogEntry& entry) {
    LOGF("{}: {}", entry.message, FormatLogFields(entry.fields));
}

}  // namespace realtime
