/*
 * Accepts browser sockets at "/rtc" and runs a GatewaySession for each plain-text connection. The
 * handler enters the session in a shared set before Run and takes it out afterwards, which is how
 * Stop reaches the live ones. Listen, Start and Port pass straight to the HTTP server.
 */
#include "lib/janus/Gateway.hpp"

#include <boost/asio/post.hpp>

#include "lib/http/Handler.hpp"
#include "lib/janus/GatewaySession.hpp"

namespace janus {

Gateway::Gateway(boost::asio::io_context& context, GatewayOptions options)
    : context_(context),
      options_(std::make_shared<const GatewayOptions>(std::move(options))),
      sessions_(std::make_shared<Sessions>()) {
    auto router = std::make_shared<http::Router>();
    auto handler = http::makeTakeOverHandler(
        0,
        [options = options_, weakSessions = std::weak_ptr<Sessions>(sessions_)](
            http::Connection connection) -> boost::asio::awaitable<void> {
            auto* plain = std::get_if<http::PlainStream>(&connection.stream);
            if (plain == nullptr) co_return;  // the gateway listens on loopback, in plain text
            auto session = std::make_shared<GatewaySession>(options, std::move(*plain));
            // Held weakly, so a connection that arrives after the set is gone ends here without
            // running.
            auto sessions = weakSessions.lock();
            if (!sessions) co_return;
            {
                std::lock_guard lock(sessions->mutex);
                sessions->live.insert(session);
            }
            co_await session->Run(std::move(connection.request));
            std::lock_guard lock(sessions->mutex);
            sessions->live.erase(session);
        });
    router->handle("/rtc", handler);
    server_ = std::make_shared<http::Server>(context_, router);
}

Gateway::~Gateway() = default;

std::expected<void, std::string> Gateway::Listen(const std::string& host, unsigned short port) {
    return server_->listen(host, port);
}

unsigned short Gateway::Port() const {
    return server_->port();
}

void Gateway::Start() {
    server_->start();
}

void Gateway::Stop(bool force) {
    // Posted with its own references to the server and the set, so it runs on the io_context and
    // does not touch the Gateway object.
    boost::asio::post(context_, [server = server_, sessions = sessions_, force] {
        server->stop();
        std::set<std::shared_ptr<GatewaySession>> live;
        {
            std::lock_guard lock(sessions->mutex);
            // Copied so that Close runs without the lock, and the copies keep sessions alive
            // meanwhile.
            live = sessions->live;
        }
        for (const auto& session : live) session->Close(force);
    });
}

}  // namespace janus
