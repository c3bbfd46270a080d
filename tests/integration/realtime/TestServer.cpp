// Test-only server: a bare Beast listener on 127.0.0.1 that mounts the three
// real-time endpoints of the node plus control routes, with a scripted
// application behind the node's handlers.
//
//   realtime_test_server --port N [--ping-ms N] [--pong-ms N]
//
// Application script (by connect token and channel name):
//   token "reject"        connect refused with "unauthorized" (101)
//   token "invalid"       connection closed with "invalid token" (3500)
//   token "expiring-..."  connection expires in 2 s, refreshed by the client
//   any other token       the user id; connect data {"hello": <token>}
//   channel "forbidden"   subscribe refused with "permission denied"
//   channel "late:..."    subscribe answered from another thread after 200 ms
//   other channels        subscribe with presence, join/leave, recovery and
//                         initial data {"msg": "welcome"}, followed by the message
//                         {"after": "subscribe", "channel": ...}
//   publish "echo..."     answered; the node publishes it (history kept)
//   publish "slow..."     the same after 200 ms, holding the client's events
//   publish elsewhere     left unanswered; the app publishes it itself
//   publish unsubscribed  "permission denied"
//
// Control routes (request body = payload):
//   POST /control/publish?channel=C[&history=N]   node-wide publish
//   POST /control/send?user=U[&count=N]           N messages {"n": i} (or the body once)
//   POST /control/disconnect?user=U[&code=N&reason=R]
//   POST /control/unsubscribe?user=U&channel=C
//   GET  /control/clients?user=U                  [{client, transport, protocol, expiresAt,
//   channels}] GET  /control/presence?channel=C              {clientId: user}
#include <atomic>
#include <charconv>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

#include "lib/logging/Log.hpp"
#include "lib/realtime/Emulation.hpp"
#include "lib/realtime/HttpStreamTransport.hpp"  // detail::QueryParameter
#include "lib/realtime/Node.hpp"
#include "lib/realtime/Transports.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Undoes the URL encoding of one query parameter: "a%20b+c" becomes "a b c". Channel and user
// names can then hold characters that have a meaning in a URL.
std::string queryValue(std::string_view target, std::string_view name) {
    std::string raw(realtime::detail::QueryParameter(target, name));
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        // An escape needs two characters after the percent sign; a cut-off one at the end, such as
        // "%4", is copied as it is.
        if (raw[i] == '%' && i + 2 < raw.size()) {
            int value = 0;
            std::from_chars(raw.data() + i + 1, raw.data() + i + 3, value, 16);
            out.push_back(static_cast<char>(value));
            i += 2;
        } else {
            out.push_back(raw[i] == '+' ? ' ' : raw[i]);
        }
    }
    return out;
}

int queryInt(std::string_view target, std::string_view name, int fallback) {
    const std::string text = queryValue(target, name);
    int value = fallback;
    // from_chars leaves the value alone when it finds no number or one too large, so the fallback
    // survives; "12ab" gives 12.
    if (!text.empty()) std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Gives a new client its scripted behaviour. The handlers are handed to the client, so they hold
// it weakly: a strong pointer would let the client keep itself alive. Those that need it lock the
// pointer first and do nothing when the client is gone. The node is held by reference and must
// outlive the clients.
void attachHandlers(realtime::Node& node, const std::shared_ptr<realtime::Client>& client) {
    std::weak_ptr<realtime::Client> weak = client;
    realtime::ClientHandlers handlers;
    handlers.onSubscribe = [weak](const realtime::SubscribeEvent& event,
                                  realtime::SubscribeCallback cb) {
        auto self = weak.lock();
        if (!self) return;
        LOGF("[user {}] subscribes on {}", self->UserID(), event.channel);
        if (event.channel == "forbidden") {
            cb(std::unexpected(realtime::ErrorPermissionDenied()));
            return;
        }
        realtime::SubscribeOptions options;
        options.emitPresence = true;
        options.emitJoinLeave = true;
        options.pushJoinLeave = true;
        options.enableRecovery = true;
        options.data = R"({"msg": "welcome"})";
        if (event.channel.starts_with("late:")) {
            // The thread runs on after this handler has returned, so it takes copies of the
            // callback and the options. The return that follows skips the message below, so a late
            // channel gets its welcome data but no "after" message.
            std::thread([cb, options] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                cb(options);
            }).detach();
            return;
        }
        cb(options);
        // Runs after the answer: the message must reach the client after the
        // subscribe result.
        nlohmann::json after{{"after", "subscribe"}, {"channel", event.channel}};
        (void)self->Send(after.dump());
    };
    handlers.onPublish = [weak, &node](const realtime::PublishEvent& event,
                                       realtime::PublishCallback cb) {
        auto self = weak.lock();
        if (!self) return;
        // Comes before the channel's prefix is looked at, so "echo" and "slow" channels demand a
        // subscription too.
        if (!self->IsSubscribed(event.channel)) {
            cb(std::unexpected(realtime::ErrorPermissionDenied()));
            return;
        }
        realtime::PublishOptions history;
        // Keeps up to 100 messages for 300 seconds, so a client that reconnects can recover what
        // it missed.
        history.historySize = 100;
        history.historyTtl = std::chrono::seconds(300);
        if (event.channel.starts_with("echo")) {
            // The answer carries the history options, and the node does the publishing; calling
            // node.Publish here as well would send the message twice.
            cb(realtime::PublishReply{history, std::nullopt});
            return;
        }
        if (event.channel.starts_with("slow")) {
            // A handler that lags behind its client: what the client sends
            // meanwhile waits, and the connection is read from again once
            // the handler has caught up.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            cb(realtime::PublishReply{history, std::nullopt});
            return;
        }
        // Left unanswered, as the live-meeting code does; the app broadcasts itself.
        (void)node.Publish(event.channel, event.data, history);
    };
    handlers.onRefresh = [weak](const realtime::RefreshEvent& event, realtime::RefreshCallback cb) {
        auto self = weak.lock();
        if (!self) return;
        LOGF("[user {}] connection is going to expire, refreshing", self->UserID());
        // The first expiry is 2 seconds after connecting; this one is 6000 seconds away, so a test
        // sees one refresh and then a steady connection.
        cb(realtime::RefreshReply{false, unixNow() + 6000, {}});
    };
    handlers.onUnsubscribe = [weak](const realtime::UnsubscribeEvent& event) {
        if (auto self = weak.lock())
            LOGF("[user {}] unsubscribed from {}: {}", self->UserID(), event.channel, event.reason);
    };
    handlers.onDisconnect = [weak](const realtime::Disconnect& disconnect) {
        if (auto self = weak.lock())
            LOGF("[user {}] disconnected: {} {}", self->UserID(), disconnect.code,
                 disconnect.reason);
    };
    // No error means permission, so presence requests are granted whatever the channel.
    auto allow = [](const realtime::ChannelEvent&) -> std::optional<realtime::Error> {
        return std::nullopt;
    };
    handlers.onPresence = allow;
    handlers.onPresenceStats = allow;
    handlers.onHistory = [](const realtime::HistoryEvent&) -> std::optional<realtime::Error> {
        return std::nullopt;
    };
    handlers.onMessage = [weak](const realtime::MessageEvent& event) {
        if (auto self = weak.lock()) (void)self->Send(event.data);
    };
    client->SetHandlers(std::move(handlers));
}

// Runs one control command on the node and returns its answer as JSON. The path alone selects the
// command, not the HTTP method. serve also passes on the paths it does not know, which end in 404
// with an empty object as body.
http::response<http::string_body> control(realtime::Node& node,
                                          const http::request<http::string_body>& req) {
    const std::string_view target = req.target();
    const std::string_view path = target.substr(0, target.find('?'));
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    nlohmann::json body = nlohmann::json::object();

    if (path == "/control/publish") {
        realtime::PublishOptions options;
        const int history = queryInt(target, "history", 0);
        if (history > 0) {
            options.historySize = static_cast<size_t>(history);
            options.historyTtl = std::chrono::seconds(300);
        }
        auto result = node.Publish(queryValue(target, "channel"), req.body(), options);
        if (!result) {
            res.result(http::status::bad_request);
        } else {
            body = {{"offset", result->offset}, {"epoch", result->epoch}};
        }
    } else if (path == "/control/send") {
        // The count picks the mode: 0 or missing sends the request body once to each of the user's
        // clients. With count=3 and two clients, each gets {"n": 0}, {"n": 1} and {"n": 2}, and
        // "sent" is 6 if no send fails.
        const int count = queryInt(target, "count", 0);
        int sent = 0;
        for (const auto& client : node.UserClients(queryValue(target, "user"))) {
            if (count == 0) {
                if (client->Send(req.body())) ++sent;
                continue;
            }
            for (int i = 0; i < count; ++i)
                if (client->Send(nlohmann::json{{"n", i}}.dump())) ++sent;
        }
        body = {{"sent", sent}};
    } else if (path == "/control/disconnect") {
        const int code = queryInt(target, "code", 0);
        const std::string user = queryValue(target, "user");
        // Without a code each client is dropped with Disconnect()'s own default; otherwise the
        // node drops the user with the given code and reason.
        if (code == 0)
            for (const auto& client : node.UserClients(user)) client->Disconnect();
        else
            node.DisconnectUser(user, realtime::Disconnect{static_cast<uint32_t>(code),
                                                           queryValue(target, "reason")});
    } else if (path == "/control/unsubscribe") {
        for (const auto& client : node.UserClients(queryValue(target, "user")))
            client->Unsubscribe(queryValue(target, "channel"));
    } else if (path == "/control/clients") {
        // Replaces the empty object, so a user without clients gives [] and not {}.
        body = nlohmann::json::array();
        for (const auto& client : node.UserClients(queryValue(target, "user"))) {
            body.push_back({{"client", client->ID()},
                            {"transport", client->TransportName()},
                            {"protocol", client->ProtocolName()},
                            {"expiresAt", client->ExpiresAt()},
                            {"channels", client->Channels()}});
        }
    } else if (path == "/control/presence") {
        auto presence = node.Presence(queryValue(target, "channel"));
        if (presence)
            for (const auto& [clientId, info] : *presence) body[clientId] = info.user;
    } else {
        res.result(http::status::not_found);
    }
    res.body() = body.dump();
    res.keep_alive(req.keep_alive());
    // Sets the content length from the body, so it has to follow the body's assignment.
    res.prepare_payload();
    return res;
}

// Handles one connection for its whole life, one request after another. A WebSocket upgrade gives
// the connection away, an HTTP stream may give it back, and the other paths get a plain response.
// The node is held by reference and has to outlive the coroutine.
asio::awaitable<void> serve(realtime::Node& node, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Kept across requests, since a read may already have taken in the start of the next one.
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // 4 MiB, or 4194304 bytes; a larger body makes the read fail, and the connection is
        // dropped without an answer.
        parser.body_limit(4 * 1024 * 1024);
        boost::system::error_code ec;
        co_await http::async_read(stream, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        auto req = parser.release();
        const std::string_view target = req.target();
        const std::string path(target.substr(0, target.find('?')));

        if (path == "/wsroom" && beast::websocket::is_upgrade(req)) {
            // The stream and the request are moved away here, so nothing may touch them afterwards
            // and the coroutine ends.
            co_await realtime::ServeWebSocket(node, std::move(stream), std::move(req));
            co_return;
        }
        if (path == "/connection/websocket2") {
            // False means the connection is finished; true leaves the stream ready for the next
            // request.
            if (!co_await realtime::ServeHttpStream(node, stream, req)) co_return;
            continue;
        }
        http::response<http::string_body> res;
        if (path == "/emulation")
            res = co_await realtime::ServeEmulation(node, req);
        else
            res = control(node, req);
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !res.keep_alive()) co_return;
    }
}

// Accepts until an error, which includes the acceptor being closed at shutdown. Each connection
// gets its own coroutine, so a slow client does not hold up the next accept.
asio::awaitable<void> listen(realtime::Node& node, tcp::acceptor& acceptor) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket =
            co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        asio::co_spawn(acceptor.get_executor(), serve(node, std::move(socket)), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = 0;
    int pingMs = 1000;
    int pongMs = 2000;
    // Arguments come in pairs; an unknown name is passed over with its value, and a lone last name
    // is ignored. Port 0, the default, lets the system pick a free port.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (name == "--port") port = static_cast<unsigned short>(value);
        if (name == "--ping-ms") pingMs = value;
        if (name == "--pong-ms") pongMs = value;
    }

    realtime::NodeOptions options;
    options.logHandler = realtime::StandardLogHandler;
    options.pingInterval = std::chrono::milliseconds(pingMs);
    options.pongTimeout = std::chrono::milliseconds(pongMs);
    options.tickInterval = std::chrono::milliseconds(100);
    options.handlerThreads = 2;
    // The callbacks go into the options before the node exists, so onConnect reaches it through
    // this pointer, captured by reference and set right after construction. That is before Run()
    // and before the first connection is accepted.
    realtime::Node* nodePtr = nullptr;
    options.onConnecting = [](const realtime::ConnectEvent& event)
        -> std::expected<realtime::ConnectReply, realtime::Rejection> {
        if (event.token == "reject")
            return std::unexpected(realtime::Rejection(realtime::ErrorUnauthorized()));
        if (event.token == "invalid")
            return std::unexpected(realtime::Rejection(realtime::DisconnectInvalidToken()));
        realtime::ConnectReply reply;
        reply.credentials.userId = event.token;
        reply.clientSideRefresh = true;
        if (event.token.starts_with("expiring-")) reply.credentials.expireAt = unixNow() + 2;
        reply.data = nlohmann::json{{"hello", event.token}}.dump();
        return reply;
    };
    options.onConnect = [&nodePtr](const std::shared_ptr<realtime::Client>& client) {
        LOGF("[user {}] connected via {} with protocol: {}", client->UserID(),
             client->TransportName(), client->ProtocolName());
        attachHandlers(*nodePtr, client);
    };
    realtime::Node node(std::move(options));
    nodePtr = &node;
    // Started before the port opens, so no client meets a node that is not running.
    if (auto started = node.Run(); !started) {
        std::cerr << "node failed: " << started.error().message << std::endl;
        return 1;
    }

    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::co_spawn(io, listen(node, acceptor), asio::detached);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) {
        // Closing makes the pending accept fail, and io.stop() ends both run() calls without
        // waiting for open connections.
        acceptor.close();
        io.stop();
    });
    // Tells the caller which port was picked when none was given; endl flushes, so a reader on a
    // pipe sees it at once.
    std::cout << "listening on " << acceptor.local_endpoint().port() << std::endl;

    std::vector<std::thread> threads;
    // Two threads run the same context, so two connections can be served at the same moment.
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
    for (auto& t : threads) t.join();
    // Comes after the joins, when no connection's coroutine can still be calling into the node.
    node.Shutdown();
    return 0;
}
