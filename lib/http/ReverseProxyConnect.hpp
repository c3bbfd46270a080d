#pragma once
// New connections from the reverse proxy to its upstream.
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/http/AnyStream.hpp"
#include "lib/http/Url.hpp"

namespace http {

// A new connection to the target: plain TCP, or TLS checked against the
// system's authorities and the target's host name. The error says why not,
// for the log.
asio::awaitable<std::expected<AnyStream, std::string>> connectUpstream(const Url& target);

}  // namespace http
