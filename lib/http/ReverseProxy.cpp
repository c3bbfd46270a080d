/*
 * Forwards an exchange to one upstream and relays the answer. The path and query are first joined
 * to the target's, then sendUpstream connects, sends and reads the answer's header into the
 * UpstreamCall. That call carries the connection, buffer and parser on to whichever relay the
 * status selects.
 */
#include "lib/http/ReverseProxy.hpp"

#include <string>

#include "lib/http/ReverseProxyPhases.hpp"
#include "lib/logging/Log.hpp"

namespace http {

// Only the first match goes: removing "/sfu" from "/sfu/a/sfu" leaves "/a/sfu". Without a match
// the path comes back unchanged.
std::string removeFirst(std::string_view path, std::string_view needle) {
    std::string out(path);
    if (auto at = out.find(needle); at != std::string::npos) out.erase(at, needle.size());
    return out;
}

std::expected<std::shared_ptr<ReverseProxy>, std::string> ReverseProxy::create(
    std::string_view target, PathRewrite rewrite) {
    auto url = parseUrl(target);
    if (!url) return std::unexpected(url.error());
    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<ReverseProxy> proxy(new ReverseProxy(std::move(*url), std::move(rewrite)));
    if (proxy->target_.scheme == "http") proxy->idle_ = std::make_shared<ProxyIdlePool>();
    return proxy;
}

std::string ReverseProxy::upstreamTarget(std::string_view rawPath,
                                         std::string_view rawQuery) const {
    std::string path = rewrite_ ? rewrite_(rawPath) : std::string(rawPath);
    std::string joined = joinPath(target_.rawPath, path);
    std::string query;
    // With one side empty, plain concatenation yields the other without a stray "&"; "a=1" and
    // "b=2" become "a=1&b=2".
    if (target_.rawQuery.empty() || rawQuery.empty())
        query = target_.rawQuery + std::string(rawQuery);
    else
        query = target_.rawQuery + "&" + std::string(rawQuery);
    if (!query.empty()) joined += "?" + query;
    return joined;
}

asio::awaitable<void> respondBadGateway(Exchange& exchange, const std::string& why) {
    LOG("http: proxy error:", why);
    exchange.markResponded(exchange.bodyDone());
    co_await exchange.respondText(bhttp::status::bad_gateway, "502 Bad Gateway");
}

asio::awaitable<void> ReverseProxy::serve(Exchange& exchange) {
    const std::string upgrade = upgradeType(exchange.request());
    UpstreamRequest request = buildUpstreamRequest(
        exchange, upstreamTarget(exchange.rawPath(), exchange.rawQuery()), target_.host, upgrade);

    UpstreamCall call;
    // Borrowed from the proxy, which must outlive this coroutine. For an https target it is null,
    // so release() closes the connection.
    call.idle = idle_.get();
    const bool sent = co_await sendUpstream(exchange, target_, request, !upgrade.empty(), call);
    // The client has already been answered or is gone, so nothing more may be written.
    if (!sent) co_return;

    const auto& answer = call.parser->get();
    ResponseHeader header;
    header.result(answer.result_int());
    header.reason(answer.reason());
    copyEndToEnd(answer.base(), header);
    if (answer.result() == bhttp::status::switching_protocols)
        co_await relayUpgrade(exchange, call, header, upgrade);
    else
        co_await relayBody(exchange, call, header);
}

}  // namespace http
