/*
 * Reads the body of one HTTP request and writes the response over a stream that it borrows from
 * its caller. The constructor moves the header out of the caller's parser; the first of readBody,
 * readBodySome or takeOver to need the body then converts that parser and sets headerParser_ to
 * null. A streamed response runs through beginBody, writeBody for the pieces and endBody, which
 * share streamResponse_ and streamSerializer_. keepAlive_ starts from the request and can only be
 * cleared afterwards, so a connection left in doubt by a failed read or write is not used again.
 */
#include "lib/http/Exchange.hpp"

#include <limits>

#include <boost/asio/write.hpp>

#include "lib/http/HttpDate.hpp"
#include "lib/http/ParseRead.hpp"
#include "lib/http/Url.hpp"

namespace http {

namespace {
constexpr auto kUnlimited = std::numeric_limits<std::uint64_t>::max();

// Whether the client waits for "100 Continue" before it sends the body. Asked
// before awaiting the sending, which would otherwise start a coroutine for
// nearly every request only to find nothing to send.
bool continueExpected(const RequestHeader& header, bool sent, bool bodyFinished) {
    // Version 11 is HTTP/1.1; older clients do not know the interim response.
    if (sent || bodyFinished || header.version() < 11) return false;
    const auto expect = header.find(bhttp::field::expect);
    return expect != header.end() && beast::iequals(expect->value(), "100-continue");
}
}  // namespace

void appendResponseHeader(std::string& out, const ResponseHeader& header,
                          std::span<const ExtraField> extra) {
    auto replaced = [&extra](std::string_view name) {
        for (const auto& field : extra)
            if (beast::iequals(field.name, name)) return true;
        return false;
    };
    const unsigned version = header.version();
    const unsigned code = header.result_int();
    const std::string_view reason = header.reason();
    // The size only guides the reservation, so it need not be exact. The 4 per field stands for ":
    // " and the line end.
    std::size_t size = 16 + reason.size();
    for (const auto& field : header) size += field.name_string().size() + field.value().size() + 4;
    for (const auto& field : extra) size += field.name.size() + field.value.size() + 4;
    out.reserve(out.size() + size);
    // The digits are cut out by division: version 11 gives '1' and '1', code 404 gives '4', '0'
    // and '4'.
    const char status[] = {'H',
                           'T',
                           'T',
                           'P',
                           '/',
                           static_cast<char>('0' + version / 10),
                           '.',
                           static_cast<char>('0' + version % 10),
                           ' ',
                           static_cast<char>('0' + code / 100 % 10),
                           static_cast<char>('0' + code / 10 % 10),
                           static_cast<char>('0' + code % 10),
                           ' '};
    out.append(status, sizeof status);
    out.append(reason);
    out.append("\r\n");
    auto line = [&out](std::string_view name, std::string_view value) {
        out.append(name);
        out.append(": ");
        out.append(value);
        out.append("\r\n");
    };
    for (const auto& field : header) {
        if (!extra.empty() && replaced(field.name_string())) continue;
        line(field.name_string(), field.value());
    }
    // A later extra field of the same name replaces an earlier one.
    for (std::size_t i = 0; i < extra.size(); ++i) {
        // With "X-A: 1" followed by "x-a: 2" only the second is written, because names are
        // compared without regard to case. The nested loop suits the short lists passed here.
        bool later = false;
        for (std::size_t j = i + 1; j < extra.size() && !later; ++j)
            later = beast::iequals(extra[i].name, extra[j].name);
        if (!later) line(extra[i].name, extra[i].value);
    }
    out.append("\r\n");
}

Exchange::Exchange(AnyStream& stream, beast::flat_buffer& buffer,
                   bhttp::request_parser<bhttp::empty_body>& parser, asio::ip::tcp::endpoint remote)
    : stream_(stream), buffer_(buffer), headerParser_(&parser), remote_(std::move(remote)) {
    // A declared length of 0 counts as no body, while chunked framing counts as one even if it
    // turns out to be empty.
    hasBody_ = headerParser_->chunked() || headerParser_->content_length().value_or(0) > 0;
    // A parser that is done after the header has no body left to read, so readBody and
    // readBodySome return empty at once.
    bodyFinished_ = headerParser_->is_done();
    // Must come before the header is moved away below, since the answer is read from its fields.
    keepAlive_ = headerParser_->get().keep_alive();
    // Moved, not copied: reading the body needs the parser's state, not its
    // fields (takeOver gives the fields back to the request it hands over).
    header_ = std::move(headerParser_->get().base());
    auto target = splitTarget(header_.target());
    if (!target) {
        badTarget_ = true;
        return;
    }
    rawPath_ = std::move(target->rawPath);
    rawQuery_ = std::move(target->rawQuery);
    hasQuery_ = target->hasQuery;
    auto decoded = percentDecode(rawPath_);
    // Both failures only set badTarget_, which the caller has to check. Here the raw path and the
    // query are already filled in, while path_ stays empty.
    if (!decoded) {
        badTarget_ = true;
        return;
    }
    path_ = std::move(*decoded);
}

bool Exchange::hasBody() const {
    return hasBody_;
}

void Exchange::setPath(std::string decoded, std::string raw) {
    path_ = std::move(decoded);
    rawPath_ = std::move(raw);
}

void Exchange::decorate(bhttp::field name, std::string value) {
    decorate(bhttp::to_string(name), std::move(value));
}

void Exchange::decorate(std::string_view name, std::string value) {
    // A name given again replaces the earlier decoration in place, so that each name is held once.
    // `fixed` tells which pair of texts counts; the other may still hold old text.
    for (auto& d : decorations_) {
        if (beast::iequals(d.name(), name)) {
            d.ownedName = std::string(name);
            d.ownedValue = std::move(value);
            d.fixed = false;
            return;
        }
    }
    auto& d = decorations_.emplace_back();
    d.ownedName = std::string(name);
    d.ownedValue = std::move(value);
}

void Exchange::decorateFixed(std::string_view name, std::string_view value) {
    for (auto& d : decorations_) {
        if (beast::iequals(d.name(), name)) {
            d.fixedName = name;
            d.fixedValue = value;
            d.fixed = true;
            return;
        }
    }
    auto& d = decorations_.emplace_back();
    d.fixedName = name;
    d.fixedValue = value;
    d.fixed = true;
}

bool Exchange::bodyMalformed() const {
    // Beast's HTTP errors share one category, so a network error such as a reset does not match
    // it. The two codes excluded below mean that the input ended early: the client left, and its
    // framing was not at fault. A body over the limit does count as malformed here.
    static const auto& httpErrors = beast::error_code(bhttp::error::bad_chunk).category();
    return bodyError_ && bodyError_.category() == httpErrors &&
           bodyError_ != bhttp::error::end_of_stream && bodyError_ != bhttp::error::partial_message;
}

bool Exchange::bodyDone() const {
    return bodyFinished_;
}

asio::awaitable<beast::error_code> Exchange::sendContinueIfExpected() {
    beast::error_code ec;
    if (!continueExpected(header_, continueSent_, bodyFinished_)) co_return ec;
    // Set before the write, so that the interim response is tried at most once, even when sending
    // it fails.
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

asio::awaitable<std::expected<std::string, beast::error_code>> Exchange::readBody(
    std::size_t limit) {
    // A finished body gives an empty string, also when an earlier call has returned its content.
    // If another read has taken the parser without finishing, there is nothing to continue from,
    // and bad_method reports that.
    if (bodyFinished_ || !headerParser_) {
        if (!bodyFinished_) co_return std::unexpected(beast::error_code(bhttp::error::bad_method));
        co_return std::string();
    }
    if (continueExpected(header_, continueSent_, bodyFinished_)) {
        if (auto ec = co_await sendContinueIfExpected(); ec) {
            keepAlive_ = false;
            co_return std::unexpected(ec);
        }
    }
    // Beast allows a parser that has read only the header to be moved into one with another body
    // type. The old parser is spent by this, hence the null pointer.
    bhttp::request_parser<bhttp::string_body> parser(std::move(*headerParser_));
    headerParser_ = nullptr;
    parser.body_limit(limit);
    // The header was parsed without a limit, so a declared length is checked here.
    if (auto length = parser.content_length(); length && *length > limit) {
        // The refused body is still on the wire, where the next request would be looked for, so
        // the connection cannot be kept.
        keepAlive_ = false;
        bodyError_ = bhttp::error::body_limit;
        co_return std::unexpected(bodyError_);
    }
    // A limit of 10 MiB reserves only 64 KiB up front, while a limit of 1000 reserves 1000 bytes.
    buffer_.reserve(std::min<std::size_t>(limit, 64 * 1024));
    // A small body has usually arrived with its header: it is parsed from the
    // buffer at once, without an asynchronous read (readParsed reads only
    // when the buffer is not enough).
    if (auto ec = co_await readParsed(stream_, buffer_, parser); ec) {
        keepAlive_ = false;
        bodyError_ = ec;
        co_return std::unexpected(ec);
    }
    bodyFinished_ = true;
    co_return std::move(parser.get().body());
}

// Returns as soon as some bytes have arrived instead of waiting until `into` is full. The
// converted parser stays in streamParser_ between calls. `into` must not be empty, because a pass
// that yields no bytes is repeated.
asio::awaitable<std::expected<std::size_t, beast::error_code>> Exchange::readBodySome(
    asio::mutable_buffer into) {
    if (bodyFinished_) co_return 0;
    if (!streamParser_) {
        if (!headerParser_) co_return std::unexpected(beast::error_code(bhttp::error::bad_method));
        if (continueExpected(header_, continueSent_, bodyFinished_)) {
            if (auto ec = co_await sendContinueIfExpected(); ec) {
                keepAlive_ = false;
                co_return std::unexpected(ec);
            }
        }
        streamParser_.emplace(std::move(*headerParser_));
        headerParser_ = nullptr;
        streamParser_->body_limit(kUnlimited);
        // Beast reads at most the buffer's free capacity per call: give it room,
        // or a large body arrives a few hundred bytes at a time.
        buffer_.reserve(64 * 1024);
    }
    auto& parser = *streamParser_;
    for (;;) {
        if (parser.is_done()) {
            bodyFinished_ = true;
            co_return 0;
        }
        parser.get().body().data = into.data();
        parser.get().body().size = into.size();
        beast::error_code ec = co_await readParsedSome(stream_, buffer_, parser);
        // need_buffer only says that `into` is full, which is a normal end of a pass.
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) {
            keepAlive_ = false;
            bodyError_ = ec;
            co_return std::unexpected(ec);
        }
        // Beast lowers the size to the room left over: of 4096 bytes with 3000 left, 1096 were
        // filled.
        std::size_t got = into.size() - parser.get().body().size;
        // Noted together with the last bytes, so that bodyDone() is true without another call that
        // returns 0.
        if (parser.is_done()) bodyFinished_ = true;
        // A pass may consume only framing, such as a chunk header. Returning 0 for it would look
        // like the end of the body, so the loop reads on.
        if (got > 0) co_return got;
    }
}

void Exchange::decorateResponse(ResponseHeader& header) {
    // A decoration replaces a field of the same name set by the handler. Date is looked for
    // afterwards, so that a decoration can supply it.
    for (const auto& d : decorations_) header.set(d.name(), d.value());
    if (header.find(bhttp::field::date) == header.end())
        header.set(bhttp::field::date, currentHttpDate());
}

bool Exchange::decoratesAsText(const ResponseHeader& header) const {
    // For a closing connection or an HTTP/1.0 client, keep_alive() may have to write a Connection
    // field, so such a response goes through prepareResponse.
    if (!keepAlive_ || !bodyFinished_ || header_.version() == 10) return false;
    if (header.find(bhttp::field::connection) != header.end()) return false;
    for (const auto& d : decorations_) {
        const auto name = d.name();
        if (beast::iequals(name, "Connection") || beast::iequals(name, "Content-Length") ||
            beast::iequals(name, "Transfer-Encoding"))
            return false;
    }
    return true;
}

void Exchange::extraFields(const ResponseHeader& header,
                           boost::container::small_vector<ExtraField, 8>& out) const {
    bool dated = header.find(bhttp::field::date) != header.end();
    // The views point into decorations_, which must not change until the fields have been written.
    for (const auto& d : decorations_) {
        out.push_back({d.name(), d.value()});
        dated = dated || beast::iequals(d.name(), "Date");
    }
    if (!dated) out.push_back({"Date", currentHttpDate()});
}

asio::awaitable<beast::error_code> Exchange::beginBody(ResponseHeader& header) {
    // The copy is kept in the exchange because the serializer refers to it until endBody.
    streamResponse_.emplace(header);
    auto& response = *streamResponse_;
    bool hasLength = response.find(bhttp::field::content_length) != response.end();
    if (!hasLength) {
        // Without a length the end of the body must be marked in another way, and chunked framing
        // exists only since HTTP/1.1.
        if (header_.version() >= 11)
            response.chunked(true);
        else
            keepAlive_ = false;  // an HTTP/1.0 body without length ends with the connection
    }
    // Comes after the choice above, so that a cleared keepAlive_ still reaches the Connection
    // field.
    prepareResponse(response);
    // No data with `more` set tells the serializer that the body is still to come.
    response.body().data = nullptr;
    response.body().size = 0;
    response.body().more = true;
    streamSerializer_.emplace(response);
    beast::error_code ec;
    co_await bhttp::async_write_header(stream_, *streamSerializer_,
                                       asio::redirect_error(asio::use_awaitable, ec));
    // Set even when the write failed: part of the header may be out, so a second response must not
    // follow.
    responded_ = true;
    if (ec) keepAlive_ = false;
    co_return ec;
}

asio::awaitable<beast::error_code> Exchange::writeBody(asio::const_buffer piece) {
    beast::error_code ec;
    // In chunked framing a chunk of size 0 ends the body, so an empty piece must not be written.
    if (piece.size() == 0) co_return ec;
    auto& response = *streamResponse_;
    // Beast's body type takes a mutable pointer, but sending only reads through it. The bytes must
    // stay valid until the write completes.
    response.body().data = const_cast<void*>(piece.data());
    response.body().size = piece.size();
    response.body().more = true;
    co_await bhttp::async_write(stream_, *streamSerializer_,
                                asio::redirect_error(asio::use_awaitable, ec));
    // Here need_buffer means that the piece is out and the serializer waits for the next one.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) keepAlive_ = false;
    co_return ec;
}

asio::awaitable<beast::error_code> Exchange::endBody() {
    auto& response = *streamResponse_;
    response.body().data = nullptr;
    response.body().size = 0;
    // Lets the serializer finish, which writes the closing chunk of a chunked body.
    response.body().more = false;
    beast::error_code ec;
    co_await bhttp::async_write(stream_, *streamSerializer_,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) keepAlive_ = false;
    // The serializer refers to the response, so it is destroyed first.
    streamSerializer_.reset();
    streamResponse_.reset();
    co_return ec;
}

asio::awaitable<beast::error_code> Exchange::writeHeaderOnly(ResponseHeader& header) {
    bhttp::response<bhttp::empty_body> response(header);
    // The payload is not prepared, so a Content-Length set by the caller is sent as it is, though
    // no body follows.
    prepareResponse(response);
    bhttp::response_serializer<bhttp::empty_body> serializer(response);
    beast::error_code ec;
    co_await bhttp::async_write_header(stream_, serializer,
                                       asio::redirect_error(asio::use_awaitable, ec));
    responded_ = true;
    if (ec) keepAlive_ = false;
    co_return ec;
}

asio::awaitable<beast::error_code> Exchange::respondText(bhttp::status status, std::string body) {
    StringResponse response(status, header_.version());
    response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    response.body() = std::move(body);
    response.prepare_payload();
    co_return co_await write(response);
}

asio::awaitable<std::expected<Connection, beast::error_code>> Exchange::takeOver(
    std::size_t bodyLimit) {
    StringRequest request;
    if (bodyFinished_ || !headerParser_) {
        // A body that was read earlier is not handed over again; the request then has its header
        // alone.
        request = StringRequest(header_);
    } else {
        bhttp::request_parser<bhttp::string_body> parser(std::move(*headerParser_));
        headerParser_ = nullptr;
        parser.body_limit(bodyLimit);
        // With the default limit of 0 a declared length of 5 is already refused.
        if (auto length = parser.content_length(); length && *length > bodyLimit) {
            keepAlive_ = false;
            bodyError_ = bhttp::error::body_limit;
            co_return std::unexpected(bodyError_);
        }
        if (auto ec = co_await readParsed(stream_, buffer_, parser); ec) {
            keepAlive_ = false;
            bodyError_ = ec;
            co_return std::unexpected(ec);
        }
        bodyFinished_ = true;
        request = parser.release();
        request.base() = header_;
    }
    takenOver_ = true;
    // The stream and the buffer are moved into the Connection, so takenOver_ has to be set for the
    // server to leave them alone.
    co_return Connection{std::move(stream_).release(), std::move(buffer_), std::move(request),
                         remote_};
}

}  // namespace http
