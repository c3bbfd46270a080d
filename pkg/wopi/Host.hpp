#pragma once
// The WOPI host under "/wopi/files/": the office server reads a document's
// facts and contents there and saves edited contents back. Every request that
// names no operation, or lacks what one needs, gets an empty 200.
#include <cstdint>

#include "lib/http/Handler.hpp"

namespace wopi {

struct HostOptions {
    // The largest saved document accepted (413 beyond).
    std::uint64_t maxSaveBytes = std::uint64_t(100) << 20;
};

http::HandlerPtr NewHost(HostOptions options);

}  // namespace wopi
