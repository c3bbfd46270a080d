#pragma once
// Connections to a plain-HTTP upstream kept open between requests. A connect
// and a close for every request cost both ends more than a small request
// itself, and leave a TIME_WAIT port behind each time. They are kept by the
// I/O thread's context, under the number of the pool (one per proxy).
#include <cstdint>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "lib/http/AnyStream.hpp"

namespace http {

class ProxyIdlePool {
  public:
    struct Kept {
        PlainStream stream;
        asio::ip::tcp protocol;
    };

    // The most recently used open connection kept on this executor's context.
    std::optional<Kept> take(const asio::any_io_executor& executor);

    // Keeps a connection whose last answer was read to the end.
    void put(PlainStream& stream, asio::ip::tcp protocol);

  private:
    static std::uint64_t nextId();
    const std::uint64_t id_ = nextId();
};

}  // namespace http
