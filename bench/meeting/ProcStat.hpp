#pragma once
// What the kernel tells about a process: CPU time used so far (all threads,
// user + system) and resident memory.
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace benchmeeting {

// utime + stime of /proc/<pid>/stat, in seconds.
std::optional<double> CpuSeconds(pid_t pid);

// VmRSS of /proc/<pid>/status, in KiB.
std::optional<int64_t> ResidentKiB(pid_t pid);

}  // namespace benchmeeting
