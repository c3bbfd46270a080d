#pragma once
// What the kernel tells about a process: CPU time used so far (all threads,
// user + system) and resident memory.
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace benchmeeting {

// utime + stime of /proc/<pid>/stat, in seconds.
std::optional<double> CpuSeconds(pid_t pid);

// Busy and total CPU time of the whole machine so far (the "cpu" line of
// /proc/stat), in seconds summed over all cores.
struct MachineCpu {
    double busy = 0;
    double total = 0;
};
std::optional<MachineCpu> MachineCpuSeconds();

// VmRSS of /proc/<pid>/status, in KiB.
std::optional<int64_t> ResidentKiB(pid_t pid);

}  // namespace benchmeeting
