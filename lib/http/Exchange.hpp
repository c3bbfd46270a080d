#pragma once
// One request on one connection, as a handler sees it. The request header has
// been read; the body (if any) is still on the wire. See Handler.hpp for the
// three ways a handler uses this.
#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/container/small_vector.hpp>

#include "lib/http/AnyStream.hpp"

namespace http {

namespace bhttp = beast::http;

using RequestHeader = bhttp::request_header<>;
using ResponseHeader = bhttp::response_header<>;
using StringRequest = bhttp::request<bhttp::string_body>;
using StringResponse = bhttp::response<bhttp::string_body>;

// Largest upstream response header accepted (requests: ServerOptions).
inline constexpr std::size_t kHeaderLimit = 1 << 20;

// A connection taken over by a handler: the stream, the bytes already read past
// the request (or its small body), and the request itself.
struct Connection {
    StreamVariant stream;
    beast::flat_buffer buffer;
    StringRequest request;
    asio::ip::tcp::endpoint remote;
};

// A field given to a response after its own (decorations, Date).
struct ExtraField {
    std::string_view name;
    std::string_view value;
};

// Appends the status line and the fields of `header`, then the empty line:
// the bytes Beast's serializer writes before a body. With `extra`, the bytes
// it writes after header.set(name, value) of each extra field in turn, which
// replaces the header's fields of that name and puts the new one last.
void appendResponseHeader(std::string& out, const ResponseHeader& header,
                          std::span<const ExtraField> extra = {});

class Exchange {
  public:
    // `parser` has read the header and must outlive the exchange.
    Exchange(AnyStream& stream, beast::flat_buffer& buffer,
             bhttp::request_parser<bhttp::empty_body>& parser, asio::ip::tcp::endpoint remote);
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    const RequestHeader& request() const { return header_; }
    bhttp::verb method() const { return header_.method(); }
    // Decoded path of the request target, not cleaned.
    const std::string& path() const { return path_; }
    // The path as it came on the wire, and the query without "?".
    const std::string& rawPath() const { return rawPath_; }
    const std::string& rawQuery() const { return rawQuery_; }
    bool hasQuery() const { return hasQuery_; }
    const asio::ip::tcp::endpoint& remote() const { return remote_; }
    bool secure() const { return stream_.secure(); }
    bool hasBody() const;  // a body follows the header (length > 0 or chunked)

    // Lets a wrapping handler present a rewritten path to the one it wraps.
    void setPath(std::string decoded, std::string raw);

    // Headers added to every response written through this exchange (CORS wrappers).
    void decorate(bhttp::field name, std::string value);
    void decorate(std::string_view name, std::string value);
    // The same for texts that outlive the exchange (constants), kept without a copy.
    void decorateFixed(std::string_view name, std::string_view value);

    // (a) The whole body, up to `limit` bytes. Errors: bhttp::error::body_limit
    // when larger, or the stream's error.
    asio::awaitable<std::expected<std::string, beast::error_code>> readBody(std::size_t limit);

    // (b) Streams the body: fills `into` with the next bytes; 0 at the end.
    asio::awaitable<std::expected<std::size_t, beast::error_code>> readBodySome(
        asio::mutable_buffer into);
    bool bodyDone() const;

    // Whole response. Decorations are applied; the connection is kept only when
    // both sides allow it and the request body was consumed.
    template <class Body>
    asio::awaitable<beast::error_code> write(bhttp::response<Body>& response) {
        beast::error_code ec;
        constexpr bool kStringBody = std::is_same_v<Body, bhttp::string_body>;
        constexpr bool kBufferBody = std::is_same_v<Body, bhttp::buffer_body>;
        // The usual kept-alive response takes its decorations and Date as
        // text after the handler's fields, where setting them would put them.
        bool asText = false;
        if constexpr (kStringBody || kBufferBody) asText = decoratesAsText(response.base());
        if (asText)
            response.version(11);
        else
            prepareResponse(response);
        if constexpr (kStringBody || kBufferBody) {
            bool whole = !response.chunked();
            if constexpr (kBufferBody) whole = whole && !response.body().more;
            if (whole) {
                // A body in one piece: header and body go out in one gathered
                // write, without Beast's serializer (a large share of the
                // cost of a small response).
                boost::container::small_vector<ExtraField, 8> extra;
                if (asText) extraFields(response.base(), extra);
                std::string head;
                appendResponseHeader(head, response.base(), {extra.data(), extra.size()});
                asio::const_buffer body;
                if constexpr (kStringBody)
                    body = asio::buffer(response.body());
                else if (response.body().data != nullptr)
                    body = asio::const_buffer(response.body().data, response.body().size);
                const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), body};
                co_await asio::async_write(stream_, pieces,
                                           asio::redirect_error(asio::use_awaitable, ec));
                responded_ = true;
                if (ec) keepAlive_ = false;
                co_return ec;
            }
        }
        if (asText) prepareResponse(response);
        co_await bhttp::async_write(stream_, response,
                                    asio::redirect_error(asio::use_awaitable, ec));
        responded_ = true;
        if (ec) keepAlive_ = false;
        co_return ec;
    }

    // Streaming response: header first (Content-Length set, or chunked when not),
    // then body pieces, then the end. HEAD-style header-only responses call
    // `writeHeaderOnly`.
    asio::awaitable<beast::error_code> beginBody(ResponseHeader& header);
    asio::awaitable<beast::error_code> writeBody(asio::const_buffer piece);
    asio::awaitable<beast::error_code> endBody();
    asio::awaitable<beast::error_code> writeHeaderOnly(ResponseHeader& header);

    // Plain text response (text/plain; charset=utf-8).
    asio::awaitable<beast::error_code> respondText(bhttp::status status, std::string body);

    // (c) Takes the connection away from the server after reading a body of at
    // most `bodyLimit` bytes. The server no longer touches the stream.
    asio::awaitable<std::expected<Connection, beast::error_code>> takeOver(
        std::size_t bodyLimit = 0);

    // Low level access for handlers that speak HTTP themselves (the proxy).
    AnyStream& stream() { return stream_; }
    beast::flat_buffer& buffer() { return buffer_; }
    // Marks the exchange as answered by the handler itself.
    void markResponded(bool keepAlive) {
        responded_ = true;
        keepAlive_ = keepAlive_ && keepAlive;
    }

    // Server side bookkeeping.
    bool responded() const { return responded_; }
    bool keepAlive() const { return keepAlive_ && bodyDone(); }
    bool takenOver() const { return takenOver_; }
    bool badTarget() const { return badTarget_; }
    // Why reading the body failed, if it did.
    const beast::error_code& bodyError() const { return bodyError_; }
    // The body could not be read as sent (bad framing, a field too large):
    // the client's fault, not that it went away.
    bool bodyMalformed() const;

  private:
    void decorateResponse(ResponseHeader& header);
    // True when preparing `header` would leave its own fields as they are and
    // only add the decorations and Date: the connection is kept, the
    // response has no Connection field (which keeping it may rewrite), and no
    // decoration names Connection, Content-Length or Transfer-Encoding.
    bool decoratesAsText(const ResponseHeader& header) const;
    // The decorations, then Date unless the response or a decoration has one.
    void extraFields(const ResponseHeader& header,
                     boost::container::small_vector<ExtraField, 8>& out) const;
    template <class Body>
    void prepareResponse(bhttp::response<Body>& response) {
        decorateResponse(response.base());
        response.version(header_.version() == 10 ? 10 : 11);
        bool keep = keepAlive_ && bodyFinished_ && response.keep_alive();
        response.keep_alive(keep);
        keepAlive_ = keep;
    }
    asio::awaitable<beast::error_code> sendContinueIfExpected();

    AnyStream& stream_;
    beast::flat_buffer& buffer_;
    bhttp::request_parser<bhttp::empty_body>* headerParser_;  // null once converted for the body
    std::optional<bhttp::request_parser<bhttp::buffer_body>> streamParser_;
    RequestHeader header_;
    std::string path_;
    std::string rawPath_;
    std::string rawQuery_;
    bool hasQuery_ = false;
    bool hasBody_ = false;
    bool badTarget_ = false;
    asio::ip::tcp::endpoint remote_;
    struct Decoration {
        std::string ownedName, ownedValue;
        std::string_view fixedName, fixedValue;
        bool fixed = false;
        std::string_view name() const { return fixed ? fixedName : std::string_view(ownedName); }
        std::string_view value() const { return fixed ? fixedValue : std::string_view(ownedValue); }
    };
    boost::container::small_vector<Decoration, 3> decorations_;
    bool bodyFinished_ = false;
    bool continueSent_ = false;
    bool responded_ = false;
    bool keepAlive_ = true;
    bool takenOver_ = false;
    beast::error_code bodyError_;
    // streaming response state
    std::optional<bhttp::response<bhttp::buffer_body>> streamResponse_;
    std::optional<bhttp::response_serializer<bhttp::buffer_body>> streamSerializer_;
};

}  // namespace http
