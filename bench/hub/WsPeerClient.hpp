#pragma once
// A plain WebSocket client for the peer broadcast server (ws-peer.mjs): binary
// messages in, binary messages out, nothing on top. Path "/pub" makes the
// connection the publisher, any other path a subscriber.
//
// Like HubClient: member functions and callbacks run on the client's executor.
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace hubbench {

class WsPeerClient : public std::enable_shared_from_this<WsPeerClient> {
  public:
    static std::shared_ptr<WsPeerClient> Create(boost::asio::any_io_executor executor,
                                                boost::asio::ip::tcp::endpoint server,
                                                std::string target);

    std::function<void(std::string_view message)> onMessage;

    // TCP connect and WebSocket upgrade; ready(false) when either failed.
    void Start(std::function<void(bool ok)> ready);
    void Write(std::string message);
    bool Closed() const { return closed_; }
    const boost::asio::any_io_executor& executor() const { return executor_; }

  private:
    WsPeerClient(boost::asio::any_io_executor executor, boost::asio::ip::tcp::endpoint server,
                 std::string target);
    void readNext();
    void writeNext();
    void fail();

    boost::asio::any_io_executor executor_;
    boost::asio::ip::tcp::endpoint server_;
    std::string target_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    boost::beast::flat_buffer buffer_;
    std::deque<std::string> queue_;  // front is being written
    bool closed_ = false;
    std::function<void(bool)> ready_;
};

}  // namespace hubbench
