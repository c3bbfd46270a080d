#pragma once
// Reverse proxy to one upstream address: the request path is joined to the
// target's path with exactly one "/", the queries are joined with "&", the Host
// header is passed unchanged, the client address is appended to
// X-Forwarded-For and hop-by-hop headers are dropped. Bodies stream in both
// directions without being held whole; WebSocket (and other) upgrades become a
// two-way byte pipe. An upstream that cannot be reached gives 502 and a log line.
// Connections to a plain-HTTP upstream are kept open between requests.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/http/Handler.hpp"
#include "lib/http/Url.hpp"

namespace http {

class ProxyIdlePool;

// The phases of serve are in ReverseProxyPhases.hpp.
class ReverseProxy final : public Handler {
  public:
    // Rewrites the raw request path before it is joined to the target's path.
    using PathRewrite = std::function<std::string(std::string_view rawPath)>;

    // Parses the target address; the error text is the parse error.
    static std::expected<std::shared_ptr<ReverseProxy>, std::string> create(
        std::string_view target, PathRewrite rewrite = {});

    asio::awaitable<void> serve(Exchange& exchange) override;

    const Url& target() const { return target_; }

    // The path and query sent upstream for a request path and query.
    std::string upstreamTarget(std::string_view rawPath, std::string_view rawQuery) const;

  private:
    ReverseProxy(Url target, PathRewrite rewrite)
        : target_(std::move(target)), rewrite_(std::move(rewrite)) {}
    Url target_;
    PathRewrite rewrite_;
    std::shared_ptr<ProxyIdlePool> idle_;  // null for TLS upstreams
};

// Removes the first occurrence of `needle` from `path` (the "/sfu" and "/fs/<id>" routes).
std::string removeFirst(std::string_view path, std::string_view needle);

}  // namespace http
