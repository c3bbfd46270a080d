#include "bench/meeting/ProcStat.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace benchmeeting {

std::optional<double> CpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line)) return std::nullopt;
    // The command name (field 2) may hold spaces and parentheses: the fields
    // after it start behind the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 2));
    // Fields 3..13 come first; utime and stime are fields 14 and 15.
    std::string skipped;
    for (int field = 3; field <= 13; ++field) fields >> skipped;
    unsigned long long utime = 0, stime = 0;
    if (!(fields >> utime >> stime)) return std::nullopt;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::optional<MachineCpu> MachineCpuSeconds() {
    std::ifstream file("/proc/stat");
    std::string label;
    if (!(file >> label) || label != "cpu") return std::nullopt;
    // user nice system idle iowait irq softirq steal (guest time is inside user).
    unsigned long long v[8] = {};
    for (auto& value : v)
        if (!(file >> value)) return std::nullopt;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    MachineCpu cpu;
    for (auto value : v) cpu.total += static_cast<double>(value) / tick;
    cpu.busy = cpu.total - static_cast<double>(v[3] + v[4]) / tick;
    return cpu;
}

std::optional<int64_t> ResidentKiB(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(file, line)) {
        if (!line.starts_with("VmRSS:")) continue;
        std::istringstream value(line.substr(6));
        int64_t kib = 0;
        if (value >> kib) return kib;
    }
    return std::nullopt;
}

}  // namespace benchmeeting
