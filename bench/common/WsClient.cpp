/*
 * A small WebSocket client on one TCP socket. Start() connects, sends the upgrade request and
 * checks the answer; from then on a read loop parses frames out of a growing buffer and passes
 * whole messages to onMessage. Outgoing frames gather in one buffer while another is being
 * written, so there is one asynchronous write at a time. Pending operations hold a shared pointer
 * to the client, and errors and closes alike end in fail(), which reports once.
 */
#include "bench/common/WsClient.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <random>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "bench/common/WsFrames.hpp"

namespace hubclient {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::string base64(const unsigned char* data, size_t size) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < size; i += 3) {
        // Packs three bytes into 24 bits and emits four digits of six bits each, with '=' where
        // input is lacking. The single byte 4D gives "TQ==", and the 16-byte key gives 24
        // characters.
        const uint32_t n = (uint32_t{data[i]} << 16) |
                           (i + 1 < size ? uint32_t{data[i + 1]} << 8 : 0) |
                           (i + 2 < size ? uint32_t{data[i + 2]} : 0);
        out.push_back(kDigits[(n >> 18) & 63]);
        out.push_back(kDigits[(n >> 12) & 63]);
        out.push_back(i + 1 < size ? kDigits[(n >> 6) & 63] : '=');
        out.push_back(i + 2 < size ? kDigits[n & 63] : '=');
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The value of a header in a response head, or nullopt.
std::optional<std::string_view> headerValue(std::string_view head, std::string_view name) {
    // The first line break ends the status line, so the search begins with the header after it.
    // The returned view points into head and lives no longer than that buffer.
    size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
        const size_t start = pos + 2;
        const size_t end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, end - start);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && iequals(line.substr(0, colon), name)) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
            return value;
        }
        pos = end;
    }
    return std::nullopt;
}

}  // namespace

std::shared_ptr<WsClient> WsClient::Create(Executor executor, WsClientOptions options) {
    return std::shared_ptr<WsClient>(new WsClient(std::move(executor), std::move(options)));
}

// Setting the lowest bit makes the starting mask state non-zero.
WsClient::WsClient(Executor executor, WsClientOptions options)
    : executor_(executor),
      options_(std::move(options)),
      socket_(executor),
      maskState_(std::random_device{}() | 1) {}

void WsClient::Start(std::function<void(error_code)> ready) {
    ready_ = std::move(ready);
    auto self = shared_from_this();
    socket_.async_connect(options_.server, [self](error_code ec) {
        if (ec) return self->fail(ec);
        // Small frames should leave without waiting for earlier data to be acknowledged. An error
        // here is ignored, as the connection works without the option.
        self->socket_.set_option(asio::ip::tcp::no_delay(true), ec);
        self->handshake();
    });
}

void WsClient::handshake() {
    unsigned char key[16];
    for (auto& byte : key)
        byte = static_cast<unsigned char>(maskState_ = maskState_ * 1664525u + 1013904223u);
    std::string request =
        "GET " + options_.target + " HTTP/1.1\r\nHost: " + options_.host +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: " +
        base64(key, sizeof key) + "\r\n";
    if (!options_.subprotocol.empty())
        request += "Sec-WebSocket-Protocol: " + options_.subprotocol + "\r\n";
    request += "\r\n";
    // The buffer of an asynchronous write must outlive this function, so the request moves into a
    // member. The in-flight flag keeps flush() from writing at the same time.
    writing_ = std::move(request);
    writeInFlight_ = true;
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(writing_), [self](error_code ec, size_t) {
        self->writeInFlight_ = false;
        self->writing_.clear();
        if (ec) return self->fail(ec);
        self->readHandshake();
    });
}

void WsClient::readHandshake() {
    auto self = shared_from_this();
    // The read may run past the blank line. size counts the bytes up to and including it, so the
    // rest of handshake_ is the surplus.
    asio::async_read_until(
        socket_, asio::dynamic_buffer(handshake_), "\r\n\r\n", [self](error_code ec, size_t size) {
            if (ec) return self->fail(ec);
            const std::string_view head(self->handshake_.data(), size);
            const bool upgraded = head.starts_with("HTTP/1.1 101");
            const auto subprotocol = headerValue(head, "Sec-WebSocket-Protocol");
            // Without the subprotocol the server would speak another framing.
            if (!upgraded ||
                (!self->options_.subprotocol.empty() && subprotocol != self->options_.subprotocol))
                return self->fail(asio::error::connection_refused);
            // What follows the head is already WebSocket data.
            self->in_.resize(
                std::max(self->options_.readBufferSize, self->handshake_.size() - size));
            // With 200 bytes received and a head of 150, the other 50 are copied to the front of
            // in_ and parsed before the next read.
            self->inUsed_ = self->handshake_.size() - size;
            std::copy(self->handshake_.begin() + static_cast<std::ptrdiff_t>(size),
                      self->handshake_.end(), self->in_.begin());
            self->handshake_ = std::string();
            // Set before ready runs, so that a Write() from that callback is sent at once.
            self->open_ = true;
            if (auto ready = std::move(self->ready_)) ready({});
            if (self->closed_) return;
            // Sends frames that were queued while the upgrade was still under way.
            self->flush();
            self->readNext();
        });
}

void WsClient::readNext() {
    // Buffered bytes are parsed before reading, since the handshake may already have brought in
    // whole frames that no further read would announce.
    if (inUsed_ > 0) {
        std::string_view data(in_.data(), inUsed_);
        if (!consume(data)) return;
        // The start of a frame cut by the end of the read moves to the front.
        std::memmove(in_.data(), data.data(), data.size());
        inUsed_ = data.size();
        // A full buffer here holds one incomplete frame. Without growing, the next read would have
        // no room and make no progress; 4096 bytes become 8192.
        if (inUsed_ == in_.size()) in_.resize(in_.size() * 2);
    }
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(in_.data() + inUsed_, in_.size() - inUsed_),
                            [self](error_code ec, size_t n) {
                                if (ec) return self->fail(ec);
                                self->inUsed_ += n;
                                self->readNext();
                            });
}

// Handles every whole frame at the front of data and leaves the rest there.
// False when the connection has ended.
bool WsClient::consume(std::string_view& data) {
    ws::ServerFrame frame;
    size_t used = 0;
    for (;;) {
        const auto status = ws::ParseServerFrame(data, frame, used);
        if (status == ws::ParseStatus::needMore) return true;
        if (status == ws::ParseStatus::invalid) {
            fail(asio::error::invalid_argument);
            return false;
        }
        data.remove_prefix(used);
        switch (frame.opcode) {
            case ws::kPing:
                // A pong carries the payload of its ping, as the WebSocket protocol requires.
                queueFrame(ws::kPong, frame.payload);
                flush();
                break;
            case ws::kPong:
                break;
            case ws::kClose: {
                if (frame.payload.size() >= 2) {
                    // The code comes high byte first: 03 E8 is 1000. A close without a payload
                    // leaves the code and reason as they were.
                    closeCode_ =
                        static_cast<uint16_t>((static_cast<uint8_t>(frame.payload[0]) << 8) |
                                              static_cast<uint8_t>(frame.payload[1]));
                    closeReason_ = std::string(frame.payload.substr(2));
                }
                // The code is stored by now, because fail() uses it for the echo and for onClosed.
                fail(asio::error::eof);
                return false;
            }
            case ws::kContinuation:
                // Fragments collect in message_ until the one marked final. Pings and pongs may
                // arrive in between, as they do not touch message_.
                message_.append(frame.payload);
                if (frame.fin) {
                    if (onMessage) onMessage(message_);
                    message_.clear();
                }
                break;
            default:  // text or binary
                if (!frame.fin) {
                    message_.assign(frame.payload);
                } else if (onMessage) {
                    // A message in a single frame is handed on directly, without a copy into
                    // message_.
                    onMessage(frame.payload);
                }
                break;
        }
        // The callback or a failed operation may have ended the connection, so no further frame is
        // handled.
        if (closed_) return false;
    }
}

void WsClient::queueFrame(uint8_t opcode, std::string_view payload) {
    // Each frame gets a new mask, as the protocol demands of clients.
    maskState_ = maskState_ * 1664525u + 1013904223u;
    ws::AppendClientFrame(out_, static_cast<ws::Opcode>(opcode), payload, maskState_);
}

void WsClient::Write(std::string_view message) {
    // No data frame may follow a close frame. Before the upgrade the message only waits in out_.
    if (closed_ || closeSent_) return;
    queueFrame(ws::kBinary, message);
    if (open_) flush();
}

void WsClient::Close(uint16_t code) {
    if (closed_ || closeSent_) return;
    // High byte first, so 1002 is sent as 03 EA.
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    queueFrame(ws::kClose, std::string_view(payload, 2));
    // Set once the close frame is queued behind earlier data. The socket stays open until the
    // server's close or a read or write error leads to fail().
    closeSent_ = true;
    flush();
}

void WsClient::flush() {
    // Overlapping writes could mix their bytes on the stream. Frames added meanwhile stay in out_,
    // and the completion handler calls flush() again for them.
    if (writeInFlight_ || out_.empty() || closed_) return;
    writeInFlight_ = true;
    // The swap gives the write a buffer that stays unchanged until it completes, while new frames
    // go into the other one.
    writing_.swap(out_);
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(writing_), [self](error_code ec, size_t) {
        self->writeInFlight_ = false;
        self->writing_.clear();
        if (ec) return self->fail(ec);
        self->flush();
    });
}

void WsClient::fail(error_code ec) {
    if (closed_) return;
    // Echo a close the server started, best effort, before the socket goes.
    if (closeCode_ != 0 && !closeSent_ && open_) {
        // Written synchronously, since the socket is closed right afterwards, and directly rather
        // than through the queue. A failure changes nothing, as the connection is ending anyway.
        std::string frame;
        const char payload[2] = {static_cast<char>(closeCode_ >> 8),
                                 static_cast<char>(closeCode_ & 0xFF)};
        ws::AppendClientFrame(frame, ws::kClose, std::string_view(payload, 2), maskState_);
        error_code ignored;
        asio::write(socket_, asio::buffer(frame), ignored);
    }
    // Set before the callbacks, so that a Write() or Close() made from them returns at once.
    closed_ = true;
    open_ = false;
    error_code ignored;
    // Closing cancels the pending operations. Their handlers then call fail() with an error and
    // stop at the check at the top.
    socket_.close(ignored);
    // If the upgrade had not finished, the starter hears of the error here first, and onClosed
    // follows.
    if (auto ready = std::move(ready_)) ready(ec);
    if (onClosed) onClosed(ec, closeCode_, closeReason_);
}

}  // namespace hubclient
