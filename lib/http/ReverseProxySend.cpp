#include "lib/http/ReverseProxyPhases.hpp"

#include <limits>
#include <memory>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/http/ParseRead.hpp"

namespace http {

namespace {

using RequestSerializer = bhttp::request_serializer<bhttp::buffer_body>;

// Room for the answer's header and a small body: larger bodies get more when relayed.
constexpr std::size_t kHeaderRoom = 4 * 1024;

// A request that may be sent again when a kept connection turns out closed
// before any answer came (the upstream may have timed it out meanwhile).
bool replayable(bhttp::verb method) {
    return method == bhttp::verb::get || method == bhttp::verb::head ||
           method == bhttp::verb::options || method == bhttp::verb::trace;
}

// Streams the client's body upstream after the request's header. False when
// either side failed: the client has had its answer or is gone.
asio::awaitable<bool> sendRequestBody(Exchange& exchange, UpstreamRequest& request,
                                      RequestSerializer& serializer, AnyStream& upstream) {
    auto chunk = std::make_unique_for_overwrite<char[]>(kProxyRelayChunk);
    beast::error_code ec;
    for (;;) {
        auto n = co_await exchange.readBodySome(asio::buffer(chunk.get(), kProxyRelayChunk));
        if (!n) {
            // The client went away mid-body: nothing left to answer. A body it
            // sent malformed is answered by the server.
            upstream.close();
            if (!exchange.bodyMalformed()) exchange.markResponded(false);
            co_return false;
        }
        request.body().data = *n > 0 ? chunk.get() : nullptr;
        request.body().size = *n;
        request.body().more = *n > 0;
        co_await bhttp::async_write(upstream, serializer,
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) {
            upstream.close();
            co_await respondBadGateway(exchange, ec.message());
            co_return false;
        }
        if (*n == 0) co_return true;
    }
}

// Reads the answer's header into `call`; interim 1xx answers other than 101
// are skipped. An answer to HEAD has no body whatever its header says.
asio::awaitable<beast::error_code> readAnswerHeader(UpstreamCall& call, bool head) {
    call.buffer.clear();
    call.buffer.reserve(kHeaderRoom);
    for (;;) {
        call.parser.emplace();
        call.parser->header_limit(kHeaderLimit);
        call.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        if (head) call.parser->skip(true);
        const beast::error_code ec =
            co_await readParsedHeader(*call.stream, call.buffer, *call.parser);
        if (ec) co_return ec;
        const unsigned status = call.parser->get().result_int();
        if (status >= 100 && status < 200 && status != 101) continue;
        co_return ec;
    }
}

}  // namespace

asio::awaitable<bool> sendUpstream(Exchange& exchange, const Url& target, UpstreamRequest& request,
                                   bool upgrading, UpstreamCall& call) {
    const bool hasBody = exchange.hasBody();
    // Bodiless requests that can be sent again go over a kept connection when
    // there is one, and once more over a new connection should it turn out
    // closed before any answer came.
    const bool takeKept = call.idle && !hasBody && !upgrading && replayable(exchange.method());
    auto executor = co_await asio::this_coro::executor;
    std::optional<RequestSerializer> serializer;
    beast::error_code ec;
    for (bool retry = false;; retry = true) {
        bool kept = false;
        if (takeKept && !retry) {
            if (auto idle = call.idle->take(executor)) {
                call.stream.emplace(std::move(idle->stream));
                call.protocol = idle->protocol;
                kept = true;
            }
        }
        if (!kept) {
            auto connected = co_await connectUpstream(target);
            if (!connected) {
                co_await respondBadGateway(exchange, connected.error());
                co_return false;
            }
            call.stream.emplace(std::move(*connected));
            call.protocol.reset();
        }

        serializer.emplace(request);
        if (!hasBody) {
            // Header and end in one write.
            co_await bhttp::async_write(*call.stream, *serializer,
                                        asio::redirect_error(asio::use_awaitable, ec));
            if (ec == bhttp::error::need_buffer) ec = {};
        } else {
            co_await bhttp::async_write_header(*call.stream, *serializer,
                                               asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) {
            call.stream->close();
            if (kept) continue;
            co_await respondBadGateway(exchange, ec.message());
            co_return false;
        }
        if (hasBody) {
            const bool sent =
                co_await sendRequestBody(exchange, request, *serializer, *call.stream);
            if (!sent) co_return false;
        }

        ec = co_await readAnswerHeader(call, exchange.method() == bhttp::verb::head);
        if (ec) {
            call.stream->close();
            if (kept && !call.parser->got_some() && call.buffer.size() == 0) continue;
            co_await respondBadGateway(exchange, ec.message());
            co_return false;
        }
        co_return true;
    }
}

}  // namespace http
