#pragma once
// bench_hubclient: a load-generator client of the real-time hub
// ==============================================================
//
// One HubClient is one WebSocket connection to the hub (default target
// "/wsroom") speaking the client protocol in the Protobuf framing (the
// "centrifuge-protobuf" subprotocol), the way the browser library does. It is
// meant to be created by the thousand on one io_context: a connection costs a
// socket and a few small buffers (see WsClient.hpp), and replies are decoded
// as views of the received bytes without building message objects.
//
//   #include "bench/common/HubClient.hpp"   // CMake: link bench_hubclient
//
//   asio::io_context io;
//   hubclient::HubClientOptions options;
//   options.server = {asio::ip::make_address("127.0.0.1"), 8080};
//   options.connect.token = joinKey;  // where the meeting server reads the join key
//   auto client = hubclient::HubClient::Create(io.get_executor(), options);
//   client->onPublication = [](std::string_view channel, std::string_view data) {};
//   client->onReply = [](const hubclient::ReplyView& reply) {};  // other replies, pushes
//   client->onClosed = [](boost::system::error_code ec, uint16_t code,
//                         std::string_view reason) {};
//   client->Start([client](boost::system::error_code ec, const hubclient::ReplyView& r) {
//       if (ec || r.errorCode) return;  // unreachable or refused
//       client->Subscribe("room", [](const hubclient::ReplyView& s) {
//           // s.errorCode == 0: subscribed
//       });
//       client->Publish("room", "bytes");
//   });
//   io.run();
//
// For many connections, ConnectMany (bench/common/ConnectMany.hpp) starts them
// with a bounded number of handshakes in flight and reports when all are ready.
//
// Rules:
// - Every member function is called on the client's executor (the thread
//   running its io_context); every callback runs there too. Use one io_context
//   per thread to spread clients over threads.
// - Server pings (empty replies) are answered by the client itself.
// - Commands issued in one go (before control returns to the io_context) travel
//   in one WebSocket message, as the browser library sends them; the server
//   reads several commands from one message. Queued() tells how many bytes wait.
// - A reply goes to the handler given with its command, if any, else to
//   onReply. Publications go to onPublication when it is set, else to onReply.
//   Other pushes (message, join, leave, unsubscribe...) go to onReply. When
//   the connection ends, the handlers of unanswered commands get
//   kErrorConnectionLost.
// - Views in a ReplyView live until the callback returns.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bench/common/Commands.hpp"
#include "bench/common/Replies.hpp"
#include "bench/common/WsClient.hpp"

namespace hubclient {

struct HubClientOptions {
    boost::asio::ip::tcp::endpoint server;
    std::string host = "127.0.0.1";  // Host header of the upgrade request
    std::string target = "/wsroom";
    ConnectParams connect;
};

using ReplyHandler = std::function<void(const ReplyView&)>;

class HubClient : public std::enable_shared_from_this<HubClient> {
  public:
    using Executor = boost::asio::any_io_executor;
    // ec: the connection could not be made; otherwise the reply to the connect
    // command (result.errorCode != 0 when the server refused it).
    using ConnectHandler =
        std::function<void(boost::system::error_code ec, const ReplyView& result)>;

    static std::shared_ptr<HubClient> Create(Executor executor, HubClientOptions options);

    std::function<void(std::string_view channel, std::string_view data)> onPublication;
    std::function<void(const ReplyView&)> onReply;
    // The connection has ended: the error that ended it, and the WebSocket
    // close code and reason when the server closed it (its disconnect).
    std::function<void(boost::system::error_code ec, uint16_t closeCode, std::string_view reason)>
        onClosed;

    // TCP connect, WebSocket upgrade, then the connect command.
    void Start(ConnectHandler connected);
    // Each returns the command id.
    uint32_t Subscribe(std::string_view channel, ReplyHandler done = {});
    uint32_t Unsubscribe(std::string_view channel, ReplyHandler done = {});
    uint32_t Publish(std::string_view channel, std::string_view data, ReplyHandler done = {});
    void Send(std::string_view data);
    // A normal WebSocket close; onClosed follows.
    void Close();

    // Server pings answered by all clients of this process so far.
    static uint64_t PingsAnswered() { return pingsAnswered_; }

    bool Connected() const { return connected_; }
    bool Closed() const { return closed_; }
    const std::string& ClientId() const { return clientId_; }
    size_t Queued() const { return pending_.size() + ws_->Queued(); }
    const Executor& executor() const { return executor_; }

  private:
    static inline uint64_t pingsAnswered_ = 0;  // one thread per load process
    HubClient(Executor executor, HubClientOptions options);

    uint32_t remember(ReplyHandler done);
    void flushSoon();
    void flush();
    void handleMessage(std::string_view message);
    void handleReply(const ReplyView& reply);
    void fail(boost::system::error_code ec, uint16_t closeCode, std::string_view reason);

    Executor executor_;
    HubClientOptions options_;
    std::shared_ptr<WsClient> ws_;
    std::string pending_;  // commands for the next message
    bool flushPosted_ = false;
    bool connected_ = false;
    bool closed_ = false;
    uint32_t nextId_ = 0;
    uint32_t connectId_ = 0;
    ConnectHandler connectHandler_;
    std::unordered_map<uint32_t, ReplyHandler> handlers_;
    std::string clientId_;
};

}  // namespace hubclient
