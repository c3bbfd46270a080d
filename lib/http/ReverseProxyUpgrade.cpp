/*
 * Completes a protocol switch the upstream has answered with 101 and then relays raw bytes both
 * ways. relayUpgrade checks the protocol, takes the client's connection over, sends the 101 and
 * starts two detached Pipe::copy coroutines, one for each direction. It returns while they run, so
 * the Pipe they share owns both streams and buffers. When either direction ends, it closes both
 * streams, which ends the other.
 */
#include "lib/http/ReverseProxyPhases.hpp"

#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace http {

namespace {

// Two-way byte pipe after a successful upgrade; both ends close together.
struct Pipe : std::enable_shared_from_this<Pipe> {
    // The buffers come along because they may hold bytes read past the HTTP header, which already
    // belong to the new protocol.
    Pipe(Connection client, AnyStream upstream, beast::flat_buffer upstreamBuffer)
        : clientStream(std::move(client.stream)),
          clientBuffer(std::move(client.buffer)),
          upstream(std::move(upstream)),
          upstreamBuffer(std::move(upstreamBuffer)) {}

    AnyStream clientStream;
    beast::flat_buffer clientBuffer;
    AnyStream upstream;
    beast::flat_buffer upstreamBuffer;

    void closeBoth() {
        clientStream.close();
        upstream.close();
    }

    // `self` is held by value so the Pipe outlives this detached coroutine; the three references
    // point into it.
    static asio::awaitable<void> copy(std::shared_ptr<Pipe> self, AnyStream& from,
                                      beast::flat_buffer& pending, AnyStream& to) {
        beast::error_code ec;
        // These bytes arrived before anything still in the socket, so they go first. If writing
        // them fails, the loop below is never entered.
        if (pending.size() > 0) {
            co_await asio::async_write(to, pending.data(),
                                       asio::redirect_error(asio::use_awaitable, ec));
            pending.consume(pending.size());
        }
        std::vector<char> chunk(kProxyRelayChunk);
        while (!ec) {
            std::size_t n = co_await from.async_read_some(
                asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
            // Checked before the read's error so that bytes delivered along with it are still
            // passed on. The write has its own error code, since a successful write would
            // otherwise clear the read's and keep the loop going.
            if (n > 0) {
                beast::error_code writeError;
                co_await asio::async_write(to, asio::buffer(chunk.data(), n),
                                           asio::redirect_error(asio::use_awaitable, writeError));
                if (writeError) break;
            }
        }
        self->closeBoth();
    }
};

}  // namespace

asio::awaitable<void> relayUpgrade(Exchange& exchange, UpstreamCall& call, ResponseHeader& header,
                                   const std::string& upgrade) {
    const std::string accepted = upgradeType(call.parser->get().base());
    // The comparison ignores case, so "WebSocket" answers "websocket". The empty test is needed
    // because an unrequested 101 without an Upgrade field would compare equal.
    if (upgrade.empty() || !beast::iequals(accepted, upgrade)) {
        co_await respondBadGateway(exchange, "backend tried to switch protocol " + accepted +
                                                 " when " + upgrade + " was requested");
        co_return;
    }
    header.set(bhttp::field::connection, "Upgrade");
    header.set(bhttp::field::upgrade, accepted);
    // The 101 goes out raw: the connection is no longer HTTP after it.
    auto connection = co_await exchange.takeOver(0);
    // With no client side to relay to, the upstream connection has no further use.
    if (!connection) {
        call.stream->close();
        co_return;
    }
    auto pipe = std::make_shared<Pipe>(std::move(*connection), std::move(*call.stream),
                                       std::move(call.buffer));
    bhttp::response<bhttp::empty_body> switching(header);
    switching.version(11);
    beast::error_code ec;
    // Must finish before the copies start, or upstream bytes could reach the client ahead of the
    // 101.
    co_await bhttp::async_write(pipe->clientStream, switching,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        pipe->closeBoth();
        co_return;
    }
    auto executor = co_await asio::this_coro::executor;
    // Each stream gets one reader and one writer, as the two copies run in opposite directions.
    asio::co_spawn(executor,
                   Pipe::copy(pipe, pipe->clientStream, pipe->clientBuffer, pipe->upstream),
                   asio::detached);
    asio::co_spawn(executor,
                   Pipe::copy(pipe, pipe->upstream, pipe->upstreamBuffer, pipe->clientStream),
                   asio::detached);
}

}  // namespace http
