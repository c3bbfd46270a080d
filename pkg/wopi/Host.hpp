#pragma once
// The WOPI host under "/wopi/files/": the office server reads a document's
// facts and contents there, locks it and saves edited contents back, always
// with an access token the server issued for that document (401 without
// one). A path that names no document gets an empty 200; an operation the
// host does not implement gets 501.
#include <cstdint>

#include "lib/http/Handler.hpp"
#include "lib/http/Router.hpp"
#include "pkg/wopi/TokenSettings.hpp"

namespace wopi {

struct HostOptions {
    // The largest saved document accepted (413 beyond).
    std::uint64_t maxSaveBytes = std::uint64_t(100) << 20;
    // The key the access tokens are checked with.
    TokenSettings tokens;
};

http::HandlerPtr NewHost(HostOptions options);

// Mounts the host at "/wopi/files/" and the token endpoint at "/wopi/token",
// sharing the token key of the settings.
void Mount(http::Router& router);

}  // namespace wopi
