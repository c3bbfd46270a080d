#pragma once
// The footprint measurement: resident memory a server spends per idle
// connection. Reads the server's VmRSS, connects `clients` connections (for
// our hub: connected and subscribed to one channel), lets the server settle,
// reads VmRSS again and divides the growth by the number of connections.
#include <string>

namespace hubbench {

struct FootprintConfig {
    unsigned short port = 0;
    int pid = 0;        // the server process
    bool peer = false;  // the ws peer instead of our hub
    int clients = 10000;
    double settleSeconds = 2;
    int threads = 1;
};

struct FootprintResult {
    bool ok = false;
    std::string error;
    long rssBeforeKiB = 0;
    long rssAfterKiB = 0;
    double kibPerConnection = 0;
};

FootprintResult RunFootprint(const FootprintConfig& config);

// VmRSS of a process in KiB, or -1.
long ResidentKiB(int pid);

}  // namespace hubbench
