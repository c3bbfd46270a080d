#include "lib/http/ReverseProxy.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>

#include "lib/http/ParseRead.hpp"
#include "lib/logging/Log.hpp"

namespace http {

namespace {

constexpr std::size_t kRelayChunk = 64 * 1024;
constexpr std::size_t kHeaderRoom = 4 * 1024;

const std::array<bhttp::field, 8> kHopByHop = {
    bhttp::field::connection,
    bhttp::field::proxy_connection,
    bhttp::field::keep_alive,
    bhttp::field::proxy_authenticate,
    bhttp::field::proxy_authorization,
    bhttp::field::te,
    bhttp::field::trailer,
    bhttp::field::transfer_encoding,
};

// Header names listed in a Connection header, lower case.
std::set<std::string> connectionTokens(const bhttp::fields& fields) {
    std::set<std::string> tokens;
    for (auto range = fields.equal_range(bhttp::field::connection); range.first != range.second;
         ++range.first) {
        std::string_view value = range.first->value();
        while (!value.empty()) {
            auto comma = value.find(',');
            std::string_view token = value.substr(0, comma);
            value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
            while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
                token.remove_prefix(1);
            while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
                token.remove_suffix(1);
            if (token.empty()) continue;
            std::string lower(token);
            for (auto& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            tokens.insert(lower);
        }
    }
    return tokens;
}

// Copies every end-to-end field of `from` into `to`.
void copyEndToEnd(const bhttp::fields& from, bhttp::fields& to) {
    auto listed = connectionTokens(from);
    for (const auto& field : from) {
        bool hop = field.name() == bhttp::field::upgrade;
        for (auto name : kHopByHop) hop = hop || field.name() == name;
        if (!hop && !listed.empty()) {
            std::string lower(field.name_string());
            for (auto& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            hop = listed.contains(lower);
        }
        if (hop) continue;
        if (field.name() == bhttp::field::unknown)
            to.insert(field.name_string(), field.value());
        else
            to.insert(field.name(), field.value());
    }
}

// The Upgrade protocol a request or response asks for, "" when none.
std::string upgradeType(const bhttp::fields& fields) {
    if (!connectionTokens(fields).contains("upgrade")) return {};
    auto it = fields.find(bhttp::field::upgrade);
    return it == fields.end() ? std::string() : std::string(it->value());
}

std::string clientAddress(const asio::ip::tcp::endpoint& remote) {
    auto address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

asio::ssl::context& clientTlsContext() {
    static asio::ssl::context context = [] {
        asio::ssl::context c(asio::ssl::context::tls_client);
        c.set_default_verify_paths();
        c.set_verify_mode(asio::ssl::verify_peer);
        return c;
    }();
    return context;
}

struct ProxyError {
    std::string message;
};

asio::awaitable<std::expected<AnyStream, ProxyError>> connectUpstream(const Url& target) {
    auto executor = co_await asio::this_coro::executor;
    if (target.scheme != "http" && target.scheme != "https")
        co_return std::unexpected(
            ProxyError{"unsupported protocol scheme \"" + target.scheme + "\""});
    if (target.host.empty()) co_return std::unexpected(ProxyError{"no Host in request URL"});
    std::string port =
        target.port.empty() ? (target.scheme == "https" ? "443" : "80") : target.port;
    PlainStream tcp(executor);
    beast::error_code ec;
    // A literal address needs no lookup: the resolver would take every connect
    // to its own thread and back.
    auto literal = asio::ip::make_address(target.host, ec);
    unsigned short portNumber = 0;
    auto [portEnd, portError] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    if (!ec && portError == std::errc() && portEnd == port.data() + port.size()) {
        co_await tcp.async_connect(asio::ip::tcp::endpoint(literal, portNumber),
                                   asio::redirect_error(asio::use_awaitable, ec));
    } else {
        asio::ip::tcp::resolver resolver(executor);
        ec = {};
        auto endpoints = co_await resolver.async_resolve(
            target.host, port, asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return std::unexpected(
                ProxyError{"dial tcp: lookup " + target.host + ": " + ec.message()});
        co_await tcp.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec)
        co_return std::unexpected(
            ProxyError{"dial tcp " + target.host + ":" + port + ": connect: " + ec.message()});
    tcp.socket().set_option(asio::ip::tcp::no_delay(true), ec);
    if (target.scheme == "http") co_return AnyStream(std::move(tcp));
    TlsStream tls(std::move(tcp), clientTlsContext());
    SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str());
    tls.set_verify_callback(asio::ssl::host_name_verification(target.host));
    co_await tls.async_handshake(asio::ssl::stream_base::client,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ProxyError{"tls: " + ec.message()});
    co_return AnyStream(std::move(tls));
}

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

// A request that may be sent again when a kept connection turns out closed
// before any answer came (the upstream may have timed it out meanwhile).
bool replayable(bhttp::verb method) {
    return method == bhttp::verb::get || method == bhttp::verb::head ||
           method == bhttp::verb::options || method == bhttp::verb::trace;
}

// Two-way byte pipe after a successful upgrade; both ends close together.
struct Pipe : std::enable_shared_from_this<Pipe> {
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

    static asio::awaitable<void> copy(std::shared_ptr<Pipe> self, AnyStream& from,
                                      beast::flat_buffer& pending, AnyStream& to) {
        beast::error_code ec;
        if (pending.size() > 0) {
            co_await asio::async_write(to, pending.data(),
                                       asio::redirect_error(asio::use_awaitable, ec));
            pending.consume(pending.size());
        }
        std::vector<char> chunk(kRelayChunk);
        while (!ec) {
            std::size_t n = co_await from.async_read_some(
                asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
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

namespace {

using Clock = std::chrono::steady_clock;

// Idle upstream connections of one execution context (one I/O thread), still
// registered with its reactor: taking one and putting it back costs no system
// call but the check that it is still open. Owned by the context, so that the
// connections close before their context goes.
class KeptConnections final : public asio::execution_context::service {
  public:
    using key_type = KeptConnections;
    static inline asio::execution_context::id id;

    struct Kept {
        PlainStream stream;
        asio::ip::tcp protocol;
    };

    explicit KeptConnections(asio::execution_context& context)
        : asio::execution_context::service(context) {}

    static KeptConnections& of(const asio::any_io_executor& executor) {
        return asio::use_service<KeptConnections>(asio::query(executor, asio::execution::context));
    }

    // The most recently used open connection of `pool`. Connections idle too
    // long, closed by the upstream or holding unasked bytes are dropped.
    std::optional<Kept> take(std::uint64_t pool) {
        for (;;) {
            std::optional<Entry> entry;
            {
                std::lock_guard lock(mutex_);
                for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
                    if (it->pool != pool) continue;
                    entry.emplace(std::move(*it));
                    idle_.erase(std::next(it).base());
                    break;
                }
            }
            if (!entry) return std::nullopt;
            if (Clock::now() - entry->since < kIdleTimeout &&
                quiet(entry->stream.socket().native_handle()))
                return Kept{std::move(entry->stream), entry->protocol};
            // Dropped (and closed) here.
        }
    }

    void put(std::uint64_t pool, PlainStream stream, asio::ip::tcp protocol) {
        std::lock_guard lock(mutex_);
        if (idle_.size() >= kMaxIdle) idle_.erase(idle_.begin());  // the oldest goes
        idle_.push_back({pool, std::move(stream), protocol, Clock::now()});
    }

  private:
    static constexpr std::size_t kMaxIdle = 64;
    static constexpr auto kIdleTimeout = std::chrono::seconds(30);
    struct Entry {
        std::uint64_t pool;
        PlainStream stream;
        asio::ip::tcp protocol;
        Clock::time_point since;
    };

    void shutdown() override {
        std::list<Entry> closing;
        {
            std::lock_guard lock(mutex_);
            closing.swap(idle_);
        }
    }

    // Nothing to read yet: a closed connection reads end-of-file at once.
    static bool quiet(int fd) {
        char byte;
        return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
               (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    std::mutex mutex_;
    std::list<Entry> idle_;  // oldest first (a list: streams cannot be move-assigned)
};

}  // namespace

// Connections to a plain-HTTP upstream kept open between requests. A connect
// and a close for every request cost both ends more than a small request
// itself, and leave a TIME_WAIT port behind each time. They are kept by the
// I/O thread's context (KeptConnections), under this proxy's number.
class ReverseProxy::IdlePool {
  public:
    using Kept = KeptConnections::Kept;

    std::optional<Kept> take(const asio::any_io_executor& executor) {
        return KeptConnections::of(executor).take(id_);
    }

    // Keeps a connection whose last answer was read to the end.
    void put(PlainStream& stream, asio::ip::tcp protocol) {
        auto executor = stream.get_executor();
        KeptConnections::of(executor).put(id_, std::move(stream), protocol);
    }

  private:
    static std::uint64_t nextId() {
        static std::atomic<std::uint64_t> last{0};
        return ++last;
    }
    const std::uint64_t id_ = nextId();
};

std::string removeFirst(std::string_view path, std::string_view needle) {
    std::string out(path);
    if (auto at = out.find(needle); at != std::string::npos) out.erase(at, needle.size());
    return out;
}

std::expected<std::shared_ptr<ReverseProxy>, std::string> ReverseProxy::create(
    std::string_view target, PathRewrite rewrite) {
    auto url = parseUrl(target);
    if (!url) return std::unexpected(url.error());
    std::shared_ptr<ReverseProxy> proxy(new ReverseProxy(std::move(*url), std::move(rewrite)));
    if (proxy->target_.scheme == "http") proxy->idle_ = std::make_shared<IdlePool>();
    return proxy;
}

std::string ReverseProxy::upstreamTarget(std::string_view rawPath,
                                         std::string_view rawQuery) const {
    std::string path = rewrite_ ? rewrite_(rawPath) : std::string(rawPath);
    std::string joined = joinPath(target_.rawPath, path);
    std::string query;
    if (target_.rawQuery.empty() || rawQuery.empty())
        query = target_.rawQuery + std::string(rawQuery);
    else
        query = target_.rawQuery + "&" + std::string(rawQuery);
    if (!query.empty()) joined += "?" + query;
    return joined;
}

asio::awaitable<void> ReverseProxy::serve(Exchange& exchange) {
    const RequestHeader& incoming = exchange.request();
    auto badGateway = [&exchange](const std::string& why) -> asio::awaitable<void> {
        LOG("http: proxy error:", why);
        exchange.markResponded(exchange.bodyDone());
        co_await exchange.respondText(bhttp::status::bad_gateway, "502 Bad Gateway");
    };

    // The outgoing request header.
    bhttp::request<bhttp::buffer_body> request;
    request.method(incoming.method());
    if (incoming.method() == bhttp::verb::unknown) request.method_string(incoming.method_string());
    request.target(upstreamTarget(exchange.rawPath(), exchange.rawQuery()));
    request.version(11);
    copyEndToEnd(incoming, request.base());
    request.erase(bhttp::field::expect);  // answered on this side when the body is read
    if (request.find(bhttp::field::host) == request.end())
        request.set(bhttp::field::host, target_.host);
    std::string forwardedFor = clientAddress(exchange.remote());
    if (auto prior = request.find("X-Forwarded-For"); prior != request.end()) {
        std::string joined;
        for (auto range = request.equal_range("X-Forwarded-For"); range.first != range.second;
             ++range.first) {
            if (!joined.empty()) joined += ", ";
            joined += std::string(range.first->value());
        }
        forwardedFor = joined + ", " + forwardedFor;
    }
    request.set("X-Forwarded-For", forwardedFor);
    const std::string upgrade = upgradeType(incoming);
    if (!upgrade.empty()) {
        request.set(bhttp::field::connection, "Upgrade");
        request.set(bhttp::field::upgrade, upgrade);
    }
    const bool hasBody = exchange.hasBody();
    if (hasBody) {
        if (auto length = incoming.find(bhttp::field::content_length); length != incoming.end())
            request.set(bhttp::field::content_length, length->value());
        else
            request.chunked(true);
    }
    request.body().data = nullptr;
    request.body().more = hasBody;

    // Bodiless requests that can be sent again go over a kept connection when
    // there is one, and once more over a new connection should it turn out
    // closed before any answer came.
    const bool takeKept = idle_ && !hasBody && upgrade.empty() && replayable(incoming.method());
    auto executor = co_await asio::this_coro::executor;
    std::optional<AnyStream> upstream;
    std::optional<asio::ip::tcp> protocol;  // known for kept connections
    std::optional<bhttp::request_serializer<bhttp::buffer_body>> serializer;
    beast::flat_buffer upstreamBuffer;
    std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
    beast::error_code ec;
    for (bool retry = false;; retry = true) {
        bool kept = false;
        if (takeKept && !retry) {
            if (auto idle = idle_->take(executor)) {
                upstream.emplace(std::move(idle->stream));
                protocol = idle->protocol;
                kept = true;
            }
        }
        if (!kept) {
            auto connected = co_await connectUpstream(target_);
            if (!connected) {
                co_await badGateway(connected.error().message);
                co_return;
            }
            upstream.emplace(std::move(*connected));
            protocol.reset();
        }

        serializer.emplace(request);
        if (!hasBody) {
            // Header and end in one write.
            co_await bhttp::async_write(*upstream, *serializer,
                                        asio::redirect_error(asio::use_awaitable, ec));
            if (ec == bhttp::error::need_buffer) ec = {};
        } else {
            co_await bhttp::async_write_header(*upstream, *serializer,
                                               asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) {
            upstream->close();
            if (kept) continue;
            co_await badGateway(ec.message());
            co_return;
        }
        if (hasBody) {
            auto chunk = std::make_unique_for_overwrite<char[]>(kRelayChunk);
            for (;;) {
                auto n = co_await exchange.readBodySome(asio::buffer(chunk.get(), kRelayChunk));
                if (!n) {
                    // The client went away mid-body: nothing left to answer. A
                    // body it sent malformed is answered by the server.
                    upstream->close();
                    if (!exchange.bodyMalformed()) exchange.markResponded(false);
                    co_return;
                }
                request.body().data = *n > 0 ? chunk.get() : nullptr;
                request.body().size = *n;
                request.body().more = *n > 0;
                co_await bhttp::async_write(*upstream, *serializer,
                                            asio::redirect_error(asio::use_awaitable, ec));
                if (ec == bhttp::error::need_buffer) ec = {};
                if (ec) {
                    upstream->close();
                    co_await badGateway(ec.message());
                    co_return;
                }
                if (*n == 0) break;
            }
        }

        // The upstream's answer; interim 1xx answers other than 101 are skipped.
        // Room for a header and a small body: larger bodies get more below.
        upstreamBuffer.clear();
        upstreamBuffer.reserve(kHeaderRoom);
        for (;;) {
            parser.emplace();
            parser->header_limit(kHeaderLimit);
            parser->body_limit(std::numeric_limits<std::uint64_t>::max());
            if (incoming.method() == bhttp::verb::head) parser->skip(true);
            ec = co_await readParsedHeader(*upstream, upstreamBuffer, *parser);
            if (ec) break;
            unsigned status = parser->get().result_int();
            if (status >= 100 && status < 200 && status != 101) continue;
            break;
        }
        if (ec) {
            upstream->close();
            if (kept && !parser->got_some() && upstreamBuffer.size() == 0) continue;
            co_await badGateway(ec.message());
            co_return;
        }
        break;
    }
    auto& upstreamResponse = parser->get();
    // Keeps the connection for later requests when the answer was read to its
    // end (before the client has it all, so that its next request finds it).
    auto release = [&] {
        if (idle_ && parser->is_done() && upstreamResponse.keep_alive() &&
            upstreamBuffer.size() == 0) {
            beast::error_code ignored;
            if (!protocol) protocol = upstream->socket().local_endpoint(ignored).protocol();
            if (!ignored) {
                idle_->put(upstream->tcp(), *protocol);
                return;
            }
        }
        upstream->close();
    };

    ResponseHeader header;
    header.result(upstreamResponse.result_int());
    header.reason(upstreamResponse.reason());
    copyEndToEnd(upstreamResponse.base(), header);

    if (upstreamResponse.result() == bhttp::status::switching_protocols) {
        std::string accepted = upgradeType(upstreamResponse.base());
        if (upgrade.empty() || !beast::iequals(accepted, upgrade)) {
            co_await badGateway("backend tried to switch protocol " + accepted + " when " +
                                upgrade + " was requested");
            co_return;
        }
        header.set(bhttp::field::connection, "Upgrade");
        header.set(bhttp::field::upgrade, accepted);
        // The 101 goes out raw: the connection is no longer HTTP after it.
        auto connection = co_await exchange.takeOver(0);
        if (!connection) {
            upstream->close();
            co_return;
        }
        auto pipe = std::make_shared<Pipe>(std::move(*connection), std::move(*upstream),
                                           std::move(upstreamBuffer));
        bhttp::response<bhttp::empty_body> switching(header);
        switching.version(11);
        co_await bhttp::async_write(pipe->clientStream, switching,
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            pipe->closeBoth();
            co_return;
        }
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor,
                       Pipe::copy(pipe, pipe->clientStream, pipe->clientBuffer, pipe->upstream),
                       asio::detached);
        asio::co_spawn(executor,
                       Pipe::copy(pipe, pipe->upstream, pipe->upstreamBuffer, pipe->clientStream),
                       asio::detached);
        co_return;
    }

    const unsigned status = upstreamResponse.result_int();
    const bool noBody = incoming.method() == bhttp::verb::head || status == 204 || status == 304;
    if (noBody) {
        release();
        co_await exchange.writeHeaderOnly(header);
        co_return;
    }
    if (parser->content_length())
        header.set(bhttp::field::content_length, std::to_string(*parser->content_length()));
    if (parser->is_done()) {
        header.set(bhttp::field::content_length, "0");
        release();
        co_await exchange.writeHeaderOnly(header);
        co_return;
    }
    // Small answers go to the client with their header in one write (separate
    // writes cost a system call and a packet each): one of known length is read
    // whole; one of unknown length only when it came whole with its header, so
    // that a slow stream is never held back.
    const auto length = parser->content_length();
    const bool knownSmall = length && *length <= kRelayChunk;
    const bool maybeWhole = !length && upstreamBuffer.size() <= kRelayChunk;
    std::unique_ptr<char[]> whole;
    std::size_t wholeSize = 0;
    if (knownSmall || maybeWhole) {
        // Decoded chunks are never longer than their encoding.
        const std::size_t room =
            knownSmall ? static_cast<std::size_t>(*length) : upstreamBuffer.size();
        whole = std::make_unique_for_overwrite<char[]>(room);
        upstreamResponse.body().data = whole.get();
        upstreamResponse.body().size = room;
        if (knownSmall) {
            while (!parser->is_done() && !ec)
                ec = co_await readParsedSome(*upstream, upstreamBuffer, *parser);
        } else {
            parseBuffered(*parser, upstreamBuffer, ec);
        }
        if (ec) {
            upstream->close();
            co_await badGateway(ec.message());
            co_return;
        }
        wholeSize = room - upstreamResponse.body().size;
        if (parser->is_done()) {
            header.set(bhttp::field::content_length, std::to_string(wholeSize));
            bhttp::response<bhttp::buffer_body> response(std::move(header));
            response.body().data = whole.get();
            response.body().size = wholeSize;
            response.body().more = false;
            release();
            co_await exchange.write(response);
            co_return;
        }
    }
    if (co_await exchange.beginBody(header)) {
        upstream->close();
        co_return;
    }
    bool clientGone = false;
    if (wholeSize > 0)
        clientGone =
            static_cast<bool>(co_await exchange.writeBody(asio::buffer(whole.get(), wholeSize)));
    upstreamBuffer.reserve(kRelayChunk);  // reads are limited by the free capacity
    auto chunk = std::make_unique_for_overwrite<char[]>(kRelayChunk);
    while (!clientGone && !parser->is_done()) {
        upstreamResponse.body().data = chunk.get();
        upstreamResponse.body().size = kRelayChunk;
        ec = co_await readParsedSome(*upstream, upstreamBuffer, *parser);
        if (ec == bhttp::error::need_buffer) ec = {};
        std::size_t got = kRelayChunk - upstreamResponse.body().size;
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
            upstream->close();
            co_return;
        }
    }
    release();
    co_await exchange.endBody();
}

}  // namespace http
