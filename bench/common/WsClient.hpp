#pragma once
// A lean WebSocket client connection for load generation: the upgrade
// handshake, then masked frames out and frames in, on a plain TCP socket.
//
//   auto ws = hubclient::WsClient::Create(
//       io.get_executor(), {endpoint, "127.0.0.1", "/wsroom", "centrifuge-protobuf"});
//   ws->onMessage = [](std::string_view message) {};  // every whole data message
//   ws->onClosed = [](boost::system::error_code ec, uint16_t code, std::string_view reason) {};
//   ws->Start([ws](boost::system::error_code ec) {
//       if (!ec) ws->Write("bytes");
//   });
//
// It reads in large gulps: every read takes whatever the socket holds, up to
// readBufferSize, and hands out all the messages in it, so a thousand
// connections receiving many small messages cost few system calls. Messages
// are written back to back: while one write is in flight, later messages
// queue behind it and go out together.
//
// Member functions and callbacks run on the executor given to Create; use one
// single-threaded io_context per thread. Server pings are answered, a server
// close is echoed before onClosed runs.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace hubclient {

struct WsClientOptions {
    boost::asio::ip::tcp::endpoint server;
    std::string host = "127.0.0.1";  // Host header of the upgrade request
    std::string target = "/";
    std::string subprotocol;            // asked for, and required in the answer, when not empty
    size_t readBufferSize = 16 * 1024;  // grows for a larger frame
};

class WsClient : public std::enable_shared_from_this<WsClient> {
  public:
    using Executor = boost::asio::any_io_executor;

    static std::shared_ptr<WsClient> Create(Executor executor, WsClientOptions options);

    std::function<void(std::string_view message)> onMessage;
    std::function<void(boost::system::error_code ec, uint16_t closeCode, std::string_view reason)>
        onClosed;

    // TCP connect and upgrade; ready(ec) once the connection is open or failed.
    void Start(std::function<void(boost::system::error_code)> ready);
    // Sends one binary message.
    void Write(std::string_view message);
    // A normal close; onClosed follows once the server answers or the socket ends.
    void Close(uint16_t code = 1000);

    bool Open() const { return open_; }
    size_t Queued() const { return out_.size() + writing_.size(); }
    const Executor& executor() const { return executor_; }

  private:
    WsClient(Executor executor, WsClientOptions options);

    void handshake();
    void readHandshake();
    void readNext();
    bool consume(std::string_view& data);
    void queueFrame(uint8_t opcode, std::string_view payload);
    void flush();
    void fail(boost::system::error_code ec);

    Executor executor_;
    WsClientOptions options_;
    boost::asio::ip::tcp::socket socket_;
    std::string handshake_;  // the upgrade response
    std::vector<char> in_;   // received bytes; a frame cut at the end of a read stays at the front
    size_t inUsed_ = 0;
    std::string message_;  // a fragmented message being assembled
    std::string out_;      // frames waiting for the current write
    std::string writing_;  // frames being written
    bool writeInFlight_ = false;
    bool open_ = false;
    bool closed_ = false;
    bool closeSent_ = false;
    uint16_t closeCode_ = 0;
    std::string closeReason_;
    uint32_t maskState_;
    std::function<void(boost::system::error_code)> ready_;
};

}  // namespace hubclient
