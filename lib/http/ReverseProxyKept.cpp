#include "lib/http/ReverseProxyKept.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <mutex>
#include <utility>

#include <boost/asio/execution_context.hpp>

namespace http {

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

    using Kept = ProxyIdlePool::Kept;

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

std::optional<ProxyIdlePool::Kept> ProxyIdlePool::take(const asio::any_io_executor& executor) {
    return KeptConnections::of(executor).take(id_);
}

void ProxyIdlePool::put(PlainStream& stream, asio::ip::tcp protocol) {
    auto executor = stream.get_executor();
    KeptConnections::of(executor).put(id_, std::move(stream), protocol);
}

std::uint64_t ProxyIdlePool::nextId() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

}  // namespace http
