#include "lib/http/ReverseProxyPhases.hpp"

#include <memory>
#include <string>

#include "lib/http/ParseRead.hpp"
#include "lib/logging/Log.hpp"

namespace http {

namespace {

// Parses the body bytes already buffered into the parser's body buffer, without
// reading more; stops when the body buffer is full or more input is needed.
void parseBuffered(bhttp::response_parser<bhttp::buffer_body>& parser, beast::flat_buffer& buffer,
                   beast::error_code& ec) {
    while (!parser.is_done() && buffer.size() > 0) {
        const std::size_t before = buffer.size();
        ec = parse_read_detail::putBuffered(buffer, parser);
        const std::size_t used = before - buffer.size();
        if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) {
            ec = {};
            return;
        }
        if (ec || used == 0) return;
    }
}

// Streams the rest of the answer after `header` and the `pendingSize` bytes
// at `pending` that were read with it.
asio::awaitable<void> streamBody(Exchange& exchange, UpstreamCall& call, ResponseHeader& header,
                                 const char* pending, std::size_t pendingSize) {
    if (co_await exchange.beginBody(header)) {
        call.stream->close();
        co_return;
    }
    bool clientGone = false;
    if (pendingSize > 0)
        clientGone =
            static_cast<bool>(co_await exchange.writeBody(asio::buffer(pending, pendingSize)));
    auto& parser = *call.parser;
    auto& body = parser.get().body();
    call.buffer.reserve(kProxyRelayChunk);  // reads are limited by the free capacity
    auto chunk = std::make_unique_for_overwrite<char[]>(kProxyRelayChunk);
    while (!clientGone && !parser.is_done()) {
        body.data = chunk.get();
        body.size = kProxyRelayChunk;
        auto ec = co_await readParsedSome(*call.stream, call.buffer, parser);
        if (ec == bhttp::error::need_buffer) ec = {};
        const std::size_t got = kProxyRelayChunk - body.size;
        if (got > 0) {
            if (co_await exchange.writeBody(asio::buffer(chunk.get(), got))) {
                clientGone = true;
                break;
            }
        }
        if (ec) {
            // Cut off mid-body: the client sees the connection end.
            LOG("http: proxy error:", ec.message());
            exchange.markResponded(false);
            call.stream->close();
            co_return;
        }
    }
    call.release();
    co_await exchange.endBody();
}

}  // namespace

void UpstreamCall::release() {
    if (idle && parser->is_done() && parser->get().keep_alive() && buffer.size() == 0) {
        beast::error_code ignored;
        if (!protocol) protocol = stream->socket().local_endpoint(ignored).protocol();
        if (!ignored) {
            idle->put(stream->tcp(), *protocol);
            return;
        }
    }
    stream->close();
}

asio::awaitable<void> relayBody(Exchange& exchange, UpstreamCall& call, ResponseHeader& header) {
    auto& parser = *call.parser;
    auto& answer = parser.get();
    const unsigned status = answer.result_int();
    const bool noBody = exchange.method() == bhttp::verb::head || status == 204 || status == 304;
    if (noBody) {
        call.release();
        co_await exchange.writeHeaderOnly(header);
        co_return;
    }
    if (parser.content_length())
        header.set(bhttp::field::content_length, std::to_string(*parser.content_length()));
    if (parser.is_done()) {
        header.set(bhttp::field::content_length, "0");
        call.release();
        co_await exchange.writeHeaderOnly(header);
        co_return;
    }
    // Small answers go to the client with their header in one write (separate
    // writes cost a system call and a packet each): one of known length is read
    // whole; one of unknown length only when it came whole with its header, so
    // that a slow stream is never held back.
    const auto length = parser.content_length();
    const bool knownSmall = length && *length <= kProxyRelayChunk;
    const bool maybeWhole = !length && call.buffer.size() <= kProxyRelayChunk;
    if (!knownSmall && !maybeWhole) {
        co_await streamBody(exchange, call, header, nullptr, 0);
        co_return;
    }
    // Decoded chunks are never longer than their encoding.
    const std::size_t room = knownSmall ? static_cast<std::size_t>(*length) : call.buffer.size();
    auto whole = std::make_unique_for_overwrite<char[]>(room);
    answer.body().data = whole.get();
    answer.body().size = room;
    beast::error_code ec;
    if (knownSmall) {
        while (!parser.is_done() && !ec)
            ec = co_await readParsedSome(*call.stream, call.buffer, parser);
    } else {
        parseBuffered(parser, call.buffer, ec);
    }
    if (ec) {
        call.stream->close();
        co_await respondBadGateway(exchange, ec.message());
        co_return;
    }
    const std::size_t wholeSize = room - answer.body().size;
    if (!parser.is_done()) {
        co_await streamBody(exchange, call, header, whole.get(), wholeSize);
        co_return;
    }
    header.set(bhttp::field::content_length, std::to_string(wholeSize));
    bhttp::response<bhttp::buffer_body> response(std::move(header));
    response.body().data = whole.get();
    response.body().size = wholeSize;
    response.body().more = false;
    call.release();
    co_await exchange.write(response);
}

}  // namespace http
