/*
 * Runs a closed-loop load test against a publish/subscribe server on localhost and reports
 * delivery rate, latency percentiles and CPU cost. RunFanout starts the load threads, connects
 * through connectHub or connectPeer, and fills the window. From then on the load sustains itself:
 * the last subscriber to receive a publication posts publishNext to the publisher's executor. One
 * Run object is shared by all the handlers, so it has to outlive the threads, and its publisher
 * fields must be set before the first publication.
 */
#include "bench/hub/Fanout.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "bench/common/ConnectMany.hpp"
#include "bench/common/HubClient.hpp"
#include "bench/common/WsClient.hpp"

namespace hubbench {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kChannel = "fanout";

int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The alignment gives each thread's entry its own cache lines, so counting on one thread does not
// slow down its neighbours.
struct alignas(64) ThreadStats {
    uint64_t deliveries = 0;
    std::vector<uint32_t> latencyMicros;
};

// Shared by all threads of one run.
struct Run {
    const FanoutConfig& config;
    std::vector<std::unique_ptr<std::atomic<uint32_t>>> received;  // per window slot
    std::vector<ThreadStats> stats;
    std::atomic<bool> measuring{false};
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> nextSeq{0};
    asio::any_io_executor publisherExecutor;
    std::function<void(std::string)> publish;  // on the publisher's executor

    explicit Run(const FanoutConfig& c) : config(c), stats(c.threads) {
        for (int i = 0; i < c.window; ++i)
            received.push_back(std::make_unique<std::atomic<uint32_t>>(0));
    }

    // The first 8 bytes hold the send time and the next 8 the sequence number, in host byte order,
    // since delivered reads them back in the same process. payloadSize therefore has to be at
    // least 16.
    std::string payload() {
        std::string data(config.payloadSize, 'x');
        const int64_t sent = nowNanos();
        const uint64_t seq = nextSeq++;
        std::memcpy(data.data(), &sent, sizeof sent);
        std::memcpy(data.data() + 8, &seq, sizeof seq);
        return data;
    }

    // Once stopping is set, nothing replaces a finished publication and the loop runs dry.
    void publishNext() {
        if (!stopping) publish(payload());
    }

    // A subscriber on thread `thread` got `data`.
    void delivered(int thread, std::string_view data) {
        if (data.size() < 16) return;
        int64_t sent;
        uint64_t seq;
        std::memcpy(&sent, data.data(), sizeof sent);
        std::memcpy(&seq, data.data() + 8, sizeof seq);
        // Warm-up deliveries skip the statistics but still count towards their slot below, as the
        // window would stall otherwise.
        if (measuring.load(std::memory_order_relaxed)) {
            // No lock is needed, because the subscribers with this index all run on the one thread
            // that owns the entry.
            auto& s = stats[thread];
            ++s.deliveries;
            s.latencyMicros.push_back(static_cast<uint32_t>((nowNanos() - sent) / 1000));
        }
        // Sequence numbers share slots modulo the window: with a window of 4, publications 1 and 5
        // both use slot 1. This relies on subscribers receiving publications in order, so that
        // everyone has counted 1 before 5 is sent.
        auto& slot = *received[seq % received.size()];
        if (slot.fetch_add(1, std::memory_order_acq_rel) + 1 ==
            static_cast<uint32_t>(config.subscribers)) {
            // Reset before posting, as the replacement may land in this same slot. Posting moves
            // the publish call from this subscriber's thread to the publisher's.
            slot.store(0, std::memory_order_release);
            asio::post(publisherExecutor, [this] { publishNext(); });
        }
    }
};

// One io_context per load thread, so handlers of clients on the same context never run
// concurrently. The work guards keep run() from returning while a context has nothing to do.
struct Threads {
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;

    explicit Threads(int count) {
        for (int i = 0; i < count; ++i) {
            contexts.push_back(std::make_unique<asio::io_context>(1));
            guards.push_back(asio::make_work_guard(*contexts.back()));
        }
        // Started only after the first loop, because each thread refers to an element of contexts
        // and a later push_back could move it.
        for (auto& context : contexts) threads.emplace_back([&context] { context->run(); });
    }
    ~Threads() { Stop(); }
    // A completed run gets here twice, from RunFanout and from the destructor; the joinable check
    // lets the second call pass over threads already joined.
    void Stop() {
        for (auto& context : contexts) context->stop();
        for (auto& thread : threads)
            if (thread.joinable()) thread.join();
    }
    asio::any_io_executor executor(size_t i) {
        return contexts[i % contexts.size()]->get_executor();
    }
};

// Connects every subscriber and the publisher; false when any failed.
bool connectHub(Run& run, Threads& threads,
                std::vector<std::shared_ptr<hubclient::HubClient>>& clients, std::string& error) {
    hubclient::HubClientOptions options;
    options.server = {asio::ip::make_address("127.0.0.1"), run.config.port};
    for (int i = 0; i < run.config.subscribers; ++i) {
        options.connect.token = "sub-" + std::to_string(i);
        auto client = hubclient::HubClient::Create(threads.executor(i), options);
        // Has to match the context picked by executor(i): with 4 threads, subscriber 6 runs on
        // context 2 and counts into stats[2].
        const int thread = i % run.config.threads;
        client->onPublication = [&run, thread](std::string_view, std::string_view data) {
            run.delivered(thread, data);
        };
        clients.push_back(client);
    }
    std::promise<std::pair<size_t, size_t>> subscribed;
    hubclient::ConnectMany(clients, {.parallel = 100, .subscribeTo = std::string(kChannel)},
                           [&](size_t ready, size_t failed) {
                               subscribed.set_value({ready, failed});
                           });
    if (const auto [ready, failed] = subscribed.get_future().get(); failed > 0) {
        error = std::to_string(failed) + " subscribers failed";
        return false;
    }

    // The publisher connects last, so that the subscribers are in place before anything is sent.
    options.connect.token = "publisher";
    auto publisher = hubclient::HubClient::Create(threads.executor(0), options);
    clients.push_back(publisher);
    std::promise<bool> connected;
    asio::post(publisher->executor(), [&] {
        publisher->Start([&](boost::system::error_code ec, const hubclient::ReplyView& result) {
            connected.set_value(!ec && result.errorCode == 0);
        });
    });
    if (!connected.get_future().get()) {
        error = "publisher failed";
        return false;
    }
    run.publisherExecutor = publisher->executor();
    // Run outlives the clients and the io_contexts, so it refers to the publisher weakly; a shared
    // pointer here would keep the client alive after its context is gone.
    std::weak_ptr<hubclient::HubClient> weak = publisher;
    run.publish = [weak](std::string data) {
        if (auto p = weak.lock()) p->Publish(kChannel, data);
    };
    return true;
}

bool connectPeer(Run& run, Threads& threads,
                 std::vector<std::shared_ptr<hubclient::WsClient>>& clients, std::string& error) {
    const asio::ip::tcp::endpoint server{asio::ip::make_address("127.0.0.1"), run.config.port};
    // Bounded like ConnectMany: a few hundred handshakes at a time.
    constexpr int kBatch = 100;
    // With 250 subscribers the batches are 100, 100 and 50, and each has to finish before the next
    // one starts.
    for (int first = 0; first < run.config.subscribers; first += kBatch) {
        const int last = std::min(run.config.subscribers, first + kBatch);
        std::vector<std::future<boost::system::error_code>> ready;
        for (int i = first; i < last; ++i) {
            auto client =
                hubclient::WsClient::Create(threads.executor(i), {server, "127.0.0.1", "/sub", ""});
            const int thread = i % run.config.threads;
            client->onMessage = [&run, thread](std::string_view data) {
                run.delivered(thread, data);
            };
            clients.push_back(client);
            // Shared ownership, since a failure returns early below while other handshakes of the
            // batch may still have their promise to set.
            auto done = std::make_shared<std::promise<boost::system::error_code>>();
            ready.push_back(done->get_future());
            asio::post(client->executor(), [client, done] {
                client->Start([done](boost::system::error_code ec) { done->set_value(ec); });
            });
        }
        for (auto& f : ready)
            if (const auto ec = f.get()) {
                error = "a subscriber failed: " + ec.message();
                return false;
            }
    }
    auto publisher =
        hubclient::WsClient::Create(threads.executor(0), {server, "127.0.0.1", "/pub", ""});
    clients.push_back(publisher);
    std::promise<bool> connected;
    asio::post(publisher->executor(), [&] {
        publisher->Start([&](boost::system::error_code ec) { connected.set_value(!ec); });
    });
    if (!connected.get_future().get()) {
        error = "publisher failed";
        return false;
    }
    run.publisherExecutor = publisher->executor();
    std::weak_ptr<hubclient::WsClient> weak = publisher;
    run.publish = [weak](std::string data) {
        if (auto p = weak.lock()) p->Write(data);
    };
    // The server learns of the last subscribers asynchronously; give it a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return true;
}

// Picks the value at rank p * n without a full sort: for 10 values and p = 0.5 that is index 5,
// the sixth smallest. The index is capped at the last element, and empty input gives 0. The values
// are reordered, which does not affect a later call on the same vector.
double percentile(std::vector<uint32_t>& values, double p) {
    if (values.empty()) return 0;
    const size_t index =
        std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                     values.end());
    return values[index];
}

}  // namespace

// Relies on Linux's /proc. If the stat file cannot be opened, the text stays empty, no ')' is
// found and the result is -1.
double ProcessCpuSeconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends with the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    // Skips the parenthesis and the space after it, so the first token read is field 3. Splitting
    // the whole line on blanks would miscount, because a command name may itself contain spaces.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    // At 100 ticks per second, 250 ticks become 2.5 seconds.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

FanoutResult RunFanout(const FanoutConfig& config) {
    FanoutResult result;
    // Declared before the threads and so destroyed after them, because handlers on those threads
    // refer to it.
    Run run(config);
    // Allows for two million deliveries a second across all threads: 5 seconds on 2 threads
    // reserve 5,000,000 entries each. Up to that rate no reallocation disturbs the measured
    // interval.
    for (auto& s : run.stats)
        s.latencyMicros.reserve(static_cast<size_t>(2'000'000 * config.seconds / config.threads));
    Threads threads(config.threads);
    {
        // Released before the threads' io_contexts go.
        std::vector<std::shared_ptr<hubclient::HubClient>> hubClients;
        std::vector<std::shared_ptr<hubclient::WsClient>> peerClients;
        const bool connected = config.peer ? connectPeer(run, threads, peerClients, result.error)
                                           : connectHub(run, threads, hubClients, result.error);
        if (!connected) return result;

        // Fills the window. After that a completed publication triggers one new one, which keeps
        // the number in flight constant.
        asio::post(run.publisherExecutor, [&run] {
            for (int i = 0; i < run.config.window; ++i) run.publishNext();
        });
        std::this_thread::sleep_for(std::chrono::duration<double>(config.warmupSeconds));
        const double serverCpuStart =
            config.serverPid > 0 ? ProcessCpuSeconds(config.serverPid) : -1;
        const double loadCpuStart = ProcessCpuSeconds(getpid());
        const auto start = Clock::now();
        run.measuring = true;
        std::this_thread::sleep_for(std::chrono::duration<double>(config.seconds));
        run.measuring = false;
        // Divides by the real elapsed time later on, because a sleep may last longer than asked.
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const double serverCpu =
            config.serverPid > 0 ? ProcessCpuSeconds(config.serverPid) - serverCpuStart : -1;
        const double loadCpu = ProcessCpuSeconds(getpid()) - loadCpuStart;
        run.stopping = true;
        // Joining comes before the statistics are read, since the load threads append to those
        // vectors without a lock.
        threads.Stop();

        std::vector<uint32_t> latencies;
        for (auto& s : run.stats) {
            result.deliveries += s.deliveries;
            latencies.insert(latencies.end(), s.latencyMicros.begin(), s.latencyMicros.end());
        }
        result.deliveriesPerSecond = static_cast<double>(result.deliveries) / elapsed;
        result.p50Micros = percentile(latencies, 0.50);
        result.p99Micros = percentile(latencies, 0.99);
        // Spreads CPU seconds over the deliveries: 2 seconds for 4,000,000 deliveries is 0.5
        // microseconds each. The server figure keeps its negative default when its starting
        // reading is unknown.
        if (result.deliveries > 0) {
            const double perDelivery = 1e6 / static_cast<double>(result.deliveries);
            if (serverCpuStart >= 0) result.serverCpuMicrosPerDelivery = serverCpu * perDelivery;
            result.loadCpuMicrosPerDelivery = loadCpu * perDelivery;
        }
        result.ok = result.deliveries > 0;
        if (!result.ok) result.error = "nothing was delivered";
    }
    return result;
}

}  // namespace hubbench
