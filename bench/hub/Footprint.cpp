/*
 * Estimates how much server memory an idle connection costs. RunFootprint reads the server
 * process's resident size, opens the configured number of subscribers, waits a while and reads the
 * size again; the growth divided by the number of clients is the result. It publishes nothing, so
 * the clients merely stay connected during the second reading. The calling thread blocks on
 * futures while the io_context threads do the connecting.
 */
#include "bench/hub/Footprint.hpp"

#include <atomic>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "bench/common/ConnectMany.hpp"
#include "bench/common/HubClient.hpp"
#include "bench/common/WsClient.hpp"

namespace hubbench {

namespace asio = boost::asio;

// For "VmRSS:    5120 kB" this gives 5120, as stol skips the leading blanks and stops at the unit.
// The result is -1 when the status file cannot be opened or has no such line.
long ResidentKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

namespace {

// Connects every peer subscriber, a hundred handshakes at a time; returns how many failed.
size_t connectPeers(std::vector<std::shared_ptr<hubclient::WsClient>>& clients) {
    // Atomic because the callbacks may run on several context threads at once.
    std::atomic<size_t> failed{0};
    constexpr size_t kBatch = 100;
    for (size_t first = 0; first < clients.size(); first += kBatch) {
        std::vector<std::future<void>> done;
        for (size_t i = first; i < std::min(clients.size(), first + kBatch); ++i) {
            auto promise = std::make_shared<std::promise<void>>();
            done.push_back(promise->get_future());
            auto client = clients[i];
            asio::post(client->executor(), [client, promise, &failed] {
                client->Start([promise, &failed](boost::system::error_code ec) {
                    // Counted before the promise is set, so the failure is visible once the future
                    // is ready.
                    if (ec) ++failed;
                    promise->set_value();
                });
            });
        }
        // Waits for the whole batch even after a failure, because pending callbacks still refer to
        // the local counter.
        for (auto& f : done) f.get();
    }
    return failed;
}

}  // namespace

FootprintResult RunFootprint(const FootprintConfig& config) {
    FootprintResult result;
    result.rssBeforeKiB = ResidentKiB(config.pid);
    if (result.rssBeforeKiB < 0) {
        result.error = "no such process";
        return result;
    }

    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<std::thread> threads;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (int i = 0; i < config.threads; ++i) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
        guards.push_back(asio::make_work_guard(*contexts.back()));
    }
    // Started once contexts has its final size, since each thread refers to an element of it.
    for (auto& context : contexts) threads.emplace_back([&context] { context->run(); });
    {
        const asio::ip::tcp::endpoint server{asio::ip::make_address("127.0.0.1"), config.port};
        std::vector<std::shared_ptr<hubclient::HubClient>> hubClients;
        std::vector<std::shared_ptr<hubclient::WsClient>> peerClients;
        size_t failed = 0;
        if (config.peer) {
            for (int i = 0; i < config.clients; ++i)
                peerClients.push_back(
                    hubclient::WsClient::Create(contexts[i % contexts.size()]->get_executor(),
                                                {server, "127.0.0.1", "/sub", ""}));
            failed = connectPeers(peerClients);
        } else {
            hubclient::HubClientOptions options;
            options.server = server;
            for (int i = 0; i < config.clients; ++i) {
                options.connect.token = "idle-" + std::to_string(i);
                hubClients.push_back(hubclient::HubClient::Create(
                    contexts[i % contexts.size()]->get_executor(), options));
            }
            std::promise<size_t> settled;
            hubclient::ConnectMany(
                hubClients, {.parallel = 100, .subscribeTo = "idle"},
                [&](size_t, size_t failedCount) { settled.set_value(failedCount); });
            failed = settled.get_future().get();
        }
        if (failed > 0) {
            result.error = std::to_string(failed) + " connections failed";
        } else {
            std::this_thread::sleep_for(std::chrono::duration<double>(config.settleSeconds));
            result.rssAfterKiB = ResidentKiB(config.pid);
            // Growth from 11,200 to 61,200 KiB with 1,000 clients gives 50 KiB each.
            result.kibPerConnection =
                static_cast<double>(result.rssAfterKiB - result.rssBeforeKiB) /
                static_cast<double>(config.clients);
            result.ok = true;
        }
        // Also reached when connections failed. The work guards would keep run() going forever, so
        // the contexts have to be stopped before the join. Joining inside this block means no
        // handler is still running when the client vectors are destroyed, and the contexts outlive
        // the clients.
        for (auto& context : contexts) context->stop();
        for (auto& thread : threads) thread.join();
    }
    return result;
}

}  // namespace hubbench
