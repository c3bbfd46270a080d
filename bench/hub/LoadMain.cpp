// The load generator of the hub benchmarks (see run.sh, which drives it).
//
//   bench_hub_load fanout --hub-port P --peer-port Q [--hub-pid N --peer-pid M] [--subscribers
//   1000]
//       [--payload 64] [--window 256] [--warmup 1] [--seconds 5] [--threads 1]
//   bench_hub_load footprint --port P --pid N [--peer 1] [--clients 10000]
//       [--settle 2] [--threads 1]
//
// Either measurement prints one "RESULT ..." line of key=value pairs per
// server measured; a port of 0 skips that server.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "bench/hub/Fanout.hpp"
#include "bench/hub/Footprint.hpp"

namespace {

// Options by name, without their leading dashes. The transparent comparator std::less<> lets
// number() look up a string_view without building a std::string first.
struct Args {
    std::map<std::string, std::string, std::less<>> values;
    // A missing option yields the fallback. Text that atof cannot read counts as 0, not as the
    // fallback.
    double number(std::string_view name, double fallback) const {
        const auto it = values.find(name);
        return it == values.end() ? fallback : std::atof(it->second.c_str());
    }
};

// Runs the same load against the hub and then the peer, so that the two RESULT lines can be
// compared. Returns 1 if either run failed, else 0, also when both ports are 0 and nothing was
// measured.
int fanout(const Args& args) {
    hubbench::FanoutConfig config;
    // The config's own value serves as the fallback here and below, so the defaults stay in
    // FanoutConfig and are not repeated in this function.
    config.subscribers = static_cast<int>(args.number("subscribers", config.subscribers));
    config.payloadSize =
        static_cast<size_t>(args.number("payload", static_cast<double>(config.payloadSize)));
    config.window = static_cast<int>(args.number("window", config.window));
    config.warmupSeconds = args.number("warmup", config.warmupSeconds);
    config.seconds = args.number("seconds", config.seconds);
    config.threads = static_cast<int>(args.number("threads", config.threads));
    if (config.payloadSize < 16) config.payloadSize = 16;  // send time and sequence number

    int status = 0;
    // One config serves both passes. Port, peer flag and process id are set anew in each pass,
    // since they would otherwise carry over from the hub to the peer.
    for (const bool peer : {false, true}) {
        const int port = static_cast<int>(args.number(peer ? "peer-port" : "hub-port", 0));
        if (port == 0) continue;
        config.port = static_cast<unsigned short>(port);
        config.peer = peer;
        config.serverPid = static_cast<int>(args.number(peer ? "peer-pid" : "hub-pid", 0));
        const auto r = hubbench::RunFanout(config);
        if (!r.ok) {
            std::printf("RESULT fanout server=%s error=\"%s\"\n", peer ? "peer" : "hub",
                        r.error.c_str());
            // A failed server is remembered for the exit status, but the loop goes on so that the
            // other one still gets its result line.
            status = 1;
            continue;
        }
        std::printf(
            "RESULT fanout server=%s deliveries_per_s=%.0f p50_us=%.0f p99_us=%.0f "
            "deliveries=%llu server_cpu_us_per_delivery=%.3f load_cpu_us_per_delivery=%.3f\n",
            peer ? "peer" : "hub", r.deliveriesPerSecond, r.p50Micros, r.p99Micros,
            static_cast<unsigned long long>(r.deliveries), r.serverCpuMicrosPerDelivery,
            r.loadCpuMicrosPerDelivery);
        // Piped output is block-buffered, so without the flush the hub's line would stay in the
        // buffer while the peer is measured.
        std::fflush(stdout);
    }
    return status;
}

// Measures one server per call, unlike fanout, so "--peer" only selects which kind of server
// listens on the port.
int footprint(const Args& args) {
    hubbench::FootprintConfig config;
    config.port = static_cast<unsigned short>(args.number("port", 0));
    config.pid = static_cast<int>(args.number("pid", 0));
    config.peer = args.number("peer", 0) != 0;
    config.clients = static_cast<int>(args.number("clients", config.clients));
    config.settleSeconds = args.number("settle", config.settleSeconds);
    config.threads = static_cast<int>(args.number("threads", config.threads));
    const auto r = hubbench::RunFootprint(config);
    const char* server = config.peer ? "peer" : "hub";
    if (!r.ok) {
        std::printf("RESULT footprint server=%s error=\"%s\"\n", server, r.error.c_str());
        return 1;
    }
    std::printf(
        "RESULT footprint server=%s kib_per_connection=%.2f rss_before_kib=%ld rss_after_kib=%ld "
        "clients=%d\n",
        server, r.kibPerConnection, r.rssBeforeKiB, r.rssAfterKiB, config.clients);
    return 0;
}

}  // namespace

// Exits with 2 for a usage error and with 1 for a failed measurement.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_hub_load fanout|footprint [--name value]...\n");
        return 2;
    }
    Args args;
    // Options come in name and value pairs after the mode: "--payload 64" is stored as "payload"
    // with the value "64". A last name without a value is dropped, and a repeated name keeps its
    // last value.
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string_view name = argv[i];
        if (name.starts_with("--")) name.remove_prefix(2);
        args.values[std::string(name)] = argv[i + 1];
    }
    const std::string_view mode = argv[1];
    if (mode == "fanout") return fanout(args);
    if (mode == "footprint") return footprint(args);
    std::fprintf(stderr, "unknown measurement %s\n", argv[1]);
    return 2;
}
