#pragma once
// Settings of the two transports, apart from the transport templates so that
// callers of the compiled transports (Transports.hpp) need not include those.
#include <cstddef>

namespace realtime {

struct WebSocketOptions {
    std::size_t readBufferSize = 1024;
    std::size_t maxMessageSize = 1310720;
};

struct HttpStreamOptions {
    std::size_t maxRequestBodySize = 10000;
    bool cors = true;
};

}  // namespace realtime
