/*
 * Connects over TCP, upgrades to WebSocket and then moves binary messages both ways through
 * chained asynchronous operations. Start runs the connect and the handshake and then begins the
 * read loop, in which each completed read delivers its message and starts the next. Outgoing
 * messages wait in a queue that the write chain drains from the front. The pending handlers hold a
 * shared_ptr to the client, which keeps it alive until they have run. An error in connect,
 * handshake, read or write leads to fail, which closes the socket.
 */
#include "bench/hub/WsPeerClient.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace hubbench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The constructor is private, so a client is always owned by a shared_ptr, which shared_from_this
// needs.
std::shared_ptr<WsPeerClient> WsPeerClient::Create(asio::any_io_executor executor,
                                                   asio::ip::tcp::endpoint server,
                                                   std::string target) {
    return std::shared_ptr<WsPeerClient>(
        new WsPeerClient(std::move(executor), server, std::move(target)));
}

WsPeerClient::WsPeerClient(asio::any_io_executor executor, asio::ip::tcp::endpoint server,
                           std::string target)
    : executor_(executor), server_(server), target_(std::move(target)), ws_(executor) {}

void WsPeerClient::Start(std::function<void(bool ok)> ready) {
    ready_ = std::move(ready);
    auto self = shared_from_this();
    ws_.next_layer().async_connect(server_, [self](boost::system::error_code ec) {
        if (ec) return self->fail();
        self->ws_.next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
        self->ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        self->ws_.binary(true);
        self->ws_.async_handshake("127.0.0.1", self->target_, [self](boost::system::error_code ec) {
            if (ec) return self->fail();
            if (auto ready = std::move(self->ready_)) ready(true);
            self->readNext();
            if (!self->queue_.empty()) self->writeNext();
        });
    });
}

// Messages may be queued before the handshake is done; they are sent after it. On a closed client
// the message is dropped without notice.
void WsPeerClient::Write(std::string message) {
    if (closed_) return;
    queue_.push_back(std::move(message));
    if (queue_.size() == 1 && ws_.is_open()) writeNext();
}

// The buffer points into the front string, so that element has to stay in the queue until the
// write completes. Pushing to the back of a deque does not move it.
void WsPeerClient::writeNext() {
    auto self = shared_from_this();
    ws_.async_write(asio::buffer(queue_.front()), [self](boost::system::error_code ec, size_t) {
        if (ec) return self->fail();
        self->queue_.pop_front();
        if (!self->queue_.empty()) self->writeNext();
    });
}

void WsPeerClient::readNext() {
    auto self = shared_from_this();
    ws_.async_read(buffer_, [self](boost::system::error_code ec, size_t) {
        if (ec) return self->fail();
        const auto data = self->buffer_.cdata();
        // The view passed to onMessage points into buffer_ and is valid only during the call, as
        // the next line empties the buffer.
        if (self->onMessage)
            self->onMessage(std::string_view(static_cast<const char*>(data.data()), data.size()));
        self->buffer_.consume(self->buffer_.size());
        self->readNext();
    });
}

// A pending read and a pending write can both fail, so closed_ lets the first error through and
// ignores the rest.
void WsPeerClient::fail() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);
    if (auto ready = std::move(ready_)) ready(false);
}

}  // namespace hubbench
