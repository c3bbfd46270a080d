#pragma once
// Reading an HTTP message into a Beast parser, with the parsing done in the
// calling coroutine. Beast's own read operations parse inside the completion
// of each socket read, where an exception (the fields container refuses a
// name or value of 64 KiB or more with std::length_error, trailers included)
// escapes the I/O thread's run loop and ends the process. Here such a field
// is an error value, bhttp::error::header_limit, for the connection that sent
// it.
//
// Same behaviour as bhttp::async_read_some / async_read_header / async_read
// otherwise: reads of at most 64 KiB, limited by the buffer's free capacity;
// end of stream before any byte is bhttp::error::end_of_stream, within a
// message whatever put_eof() says.
#include <cstddef>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace parse_read_detail {

template <bool isRequest>
beast::error_code putBuffered(beast::flat_buffer& buffer,
                              beast::http::basic_parser<isRequest>& parser) {
    beast::error_code ec;
    try {
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
    } catch (const std::length_error&) {
        ec = beast::http::error::header_limit;
    }
    return ec;
}

}  // namespace parse_read_detail

// One step: parses what is buffered, reading once more each time the parser
// needs more. Returns as soon as the parser made progress (buffer_body: its
// buffer may be full, bhttp::error::need_buffer) or failed.
template <class Stream, bool isRequest>
asio::awaitable<beast::error_code> readParsedSome(Stream& stream, beast::flat_buffer& buffer,
                                                  beast::http::basic_parser<isRequest>& parser) {
    namespace bhttp = beast::http;
    beast::error_code ec;
    if (buffer.size() > 0) {
        ec = parse_read_detail::putBuffered(buffer, parser);
        if (ec != bhttp::error::need_more) co_return ec;
    }
    for (;;) {
        const std::size_t size = beast::read_size(buffer, 65536);
        if (size == 0) co_return beast::error_code(bhttp::error::buffer_overflow);
        const std::size_t n = co_await stream.async_read_some(
            buffer.prepare(size), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) {
            if (!parser.got_some()) co_return beast::error_code(bhttp::error::end_of_stream);
            ec = {};
            parser.put_eof(ec);
            co_return ec;
        }
        if (ec) co_return ec;
        buffer.commit(n);
        ec = parse_read_detail::putBuffered(buffer, parser);
        if (ec != bhttp::error::need_more) co_return ec;
    }
}

// Until the header is complete.
template <class Stream, bool isRequest>
asio::awaitable<beast::error_code> readParsedHeader(Stream& stream, beast::flat_buffer& buffer,
                                                    beast::http::basic_parser<isRequest>& parser) {
    while (!parser.is_header_done()) {
        if (auto ec = co_await readParsedSome(stream, buffer, parser); ec) co_return ec;
    }
    co_return beast::error_code();
}

// Until the message is complete.
template <class Stream, bool isRequest>
asio::awaitable<beast::error_code> readParsed(Stream& stream, beast::flat_buffer& buffer,
                                              beast::http::basic_parser<isRequest>& parser) {
    while (!parser.is_done()) {
        if (auto ec = co_await readParsedSome(stream, buffer, parser); ec) co_return ec;
    }
    co_return beast::error_code();
}

}  // namespace http
