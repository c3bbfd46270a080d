// The hub under load: the real-time node on the HTTP server, as the product
// mounts it at "/wsroom", with an application that accepts every connection,
// subscription and publication. An accepted publication is published by the
// node to the channel's subscribers and acknowledged to its publisher.
//
//   bench_hub_server [--port N] [--io-threads N] [--handler-threads N]
//
// Prints "listening on <port>" once it accepts connections; stops on SIGINT
// or SIGTERM. Thread counts default to the product's: one I/O thread per core,
// the node's own default for handlers.
#include <csignal>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "lib/http/Handler.hpp"
#include "lib/http/Router.hpp"
#include "lib/http/Server.hpp"
#include "lib/realtime/Node.hpp"
#include "lib/realtime/Transports.hpp"

namespace asio = boost::asio;

namespace {

void acceptEverything(const std::shared_ptr<realtime::Client>& client) {
    realtime::ClientHandlers handlers;
    handlers.onSubscribe = [](const realtime::SubscribeEvent&, realtime::SubscribeCallback answer) {
        answer(realtime::SubscribeOptions{});
    };
    handlers.onPublish = [](const realtime::PublishEvent&, realtime::PublishCallback answer) {
        answer(realtime::PublishReply{});
    };
    client->SetHandlers(std::move(handlers));
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = 0;
    unsigned ioThreads = std::max(1u, std::thread::hardware_concurrency());
    unsigned handlerThreads = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (name == "--port") port = static_cast<unsigned short>(value);
        if (name == "--io-threads") ioThreads = static_cast<unsigned>(std::max(1, value));
        if (name == "--handler-threads") handlerThreads = static_cast<unsigned>(value);
    }

    realtime::NodeOptions options;
    options.logLevel = realtime::LogLevel::error;
    options.handlerThreads = handlerThreads;
    // The fan-out publisher sends as fast as its subscribers take it: the
    // figure is the hub's throughput, not a person's pace.
    options.clientPublishLimit = {};
    options.onConnecting = [](const realtime::ConnectEvent& event)
        -> std::expected<realtime::ConnectReply, realtime::Rejection> {
        realtime::ConnectReply reply;
        reply.credentials.userId = event.token;
        return reply;
    };
    options.onConnect = acceptEverything;
    realtime::Node node(std::move(options));
    if (auto started = node.Run(); !started) {
        std::cerr << "node failed: " << started.error().message << std::endl;
        return 1;
    }

    auto router = std::make_shared<http::Router>();
    // As the product mounts it: ServeWebSocket completes once the connection
    // runs on its own, so nothing of the HTTP request stays behind it.
    router->handle("/wsroom", http::makeTakeOverHandler(0, [&node](http::Connection connection) {
                       return realtime::ServeWebSocket(
                           node, std::move(std::get<http::PlainStream>(connection.stream)),
                           std::move(connection.request));
                   }));

    asio::io_context io;
    auto server = std::make_shared<http::Server>(io, router);
    if (auto listening = server->listen("127.0.0.1", port); !listening) {
        std::cerr << "listen failed: " << listening.error() << std::endl;
        return 1;
    }
    server->start();
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) {
        server->stop();
        node.Shutdown();
        io.stop();
    });
    std::cout << "listening on " << server->port() << std::endl;

    std::vector<std::thread> threads;
    for (unsigned i = 1; i < ioThreads; ++i) threads.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : threads) t.join();
    return 0;
}
