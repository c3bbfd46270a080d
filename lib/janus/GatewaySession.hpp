#pragma once
// One browser socket at "/rtc" and its own connection to the engine. Requests
// from the browser are parsed and checked by the socket's Admission; only
// allowed ones go on to the engine (with the engine's API secret, without the
// browser's token). Replies and events from the engine go back as they came.
// A join into a room the engine does not have yet is preceded by the room's
// creation, made by the gateway with the admin key.
//
// All of a session's coroutines run on one executor; nothing here takes a lock.
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "lib/http/Exchange.hpp"
#include "lib/janus/Admission.hpp"
#include "lib/janus/GatewayOptions.hpp"
#include "lib/janus/PublishedTracks.hpp"

namespace janus {

namespace asio = boost::asio;
namespace beast = boost::beast;

class GatewaySession : public std::enable_shared_from_this<GatewaySession> {
  public:
    using WebSocket = beast::websocket::stream<beast::tcp_stream>;

    GatewaySession(std::shared_ptr<const GatewayOptions> options, http::PlainStream stream);

    // Upgrades the connection and serves it until either side ends.
    asio::awaitable<void> Run(http::StringRequest request);

    // Ends the session: the browser is told the server is going away, or with
    // `force` the sockets are simply closed.
    void Close(bool force);

  private:
    asio::awaitable<bool> connectEngine();
    asio::awaitable<void> readBrowser();
    asio::awaitable<void> readEngine();
    asio::awaitable<void> writeBrowser();
    asio::awaitable<void> handle(std::string text);
    asio::awaitable<bool> createRoom(const nlohmann::json& request, const std::string& room);
    asio::awaitable<void> writeEngine();
    asio::awaitable<void> watchPermissions();
    // Queues a request for the engine; written in order by writeEngine.
    void toEngine(const nlohmann::json& request);
    // Learns tracks and publishers from the browser's request or the engine's message.
    void noteRequest(const nlohmann::json& request);
    void noteEngineMessage(const nlohmann::json& message);
    // Sends the moderation requests that make the engine relay what the seat may publish.
    void enforcePermissions();
    void send(std::string text);
    void refuse(const nlohmann::json& request, int code, const std::string& reason);
    void shutdown();

    std::shared_ptr<const GatewayOptions> options_;
    WebSocket browser_;
    WebSocket engine_;
    Admission admission_;
    PublishedTracks tracks_;
    std::deque<std::string> engineOutbox_;
    asio::steady_timer engineReady_;
    std::deque<std::string> outbox_;
    std::size_t outboxBytes_ = 0;
    asio::steady_timer outboxReady_;
    asio::steady_timer roomReply_;
    std::string roomTransaction_;               // the creation under way, if any
    std::optional<nlohmann::json> roomAnswer_;  // its reply
    uint64_t nextTransaction_ = 0;
    int refusalsInARow_ = 0;
    bool closed_ = false;
    bool goingAway_ = false;  // close the browser with "going away" once the outbox is written
};

}  // namespace janus
