#pragma once
// The fan-out measurement: one channel, many subscribers, one publisher that
// keeps a bounded window of publications in flight. A publication leaves the
// window once every subscriber has it, so the server runs flat out without
// piling up more than `window` publications per subscriber queue. Each payload
// starts with its send time, so every delivery yields a latency.
#include <cstdint>
#include <string>

namespace hubbench {

struct FanoutConfig {
    unsigned short port = 0;
    bool peer = false;  // the ws peer instead of our hub
    int subscribers = 1000;
    size_t payloadSize = 64;
    int window = 256;
    double warmupSeconds = 1;
    double seconds = 5;
    int threads = 1;    // io_contexts of the load generator, one thread each
    int serverPid = 0;  // when set, the server's CPU time is reported
};

struct FanoutResult {
    bool ok = false;
    std::string error;
    double deliveriesPerSecond = 0;
    double p50Micros = 0;
    double p99Micros = 0;
    uint64_t deliveries = 0;
    // CPU time per delivery during the measurement (negative: unknown). On a
    // shared machine these say more than the rates.
    double serverCpuMicrosPerDelivery = -1;
    double loadCpuMicrosPerDelivery = -1;
};

// User plus system CPU seconds of a process so far, or a negative value.
double ProcessCpuSeconds(int pid);

FanoutResult RunFanout(const FanoutConfig& config);

}  // namespace hubbench
