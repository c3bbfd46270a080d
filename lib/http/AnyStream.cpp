/*
 * Forwards reads, writes and teardown to whichever concrete stream the variant holds, plain TCP or
 * TLS.
 */
#include "lib/http/AnyStream.hpp"

#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace http {

void AnyStream::readSome(MutableBuffers buffers, IoCompletion done, executor_type ex) {
    std::visit(
        [&](auto& s) {
            // IoCompletion hides the handler's type and with it the associated executor, so the
            // executor is bound on again here.
            s.async_read_some(std::move(buffers),
                              asio::bind_executor(std::move(ex), std::move(done)));
        },
        stream_);
}

void AnyStream::writeSome(ConstBuffers buffers, IoCompletion done, executor_type ex) {
    std::visit(
        [&](auto& s) {
            s.async_write_some(std::move(buffers),
                               asio::bind_executor(std::move(ex), std::move(done)));
        },
        stream_);
}

void teardown(beast::role_type role, AnyStream& stream, beast::error_code& ec) {
    std::visit([&](auto& s) { beast::teardown(role, s, ec); }, stream.variant());
}

}  // namespace http
