/*
 * Connects a list of clients a few at a time. The first batch is started at once, and after that
 * each client that settles starts the next one, so the number in flight never grows beyond that
 * batch. A shared Launch object holds the queue position and the tallies, and the pending
 * callbacks keep it alive until the last client has settled.
 */
#include "bench/common/ConnectMany.hpp"

#include <mutex>

#include <boost/asio/post.hpp>

namespace hubclient {

namespace {

struct Launch : std::enable_shared_from_this<Launch> {
    std::vector<std::shared_ptr<HubClient>> clients;
    ConnectManyOptions options;
    std::function<void(size_t, size_t)> done;
    // Guards next, ready and failed, since clients on different executors may settle at the same
    // time.
    std::mutex mutex;
    size_t next = 0;
    size_t ready = 0;
    size_t failed = 0;

    // Starts the next client, if any, on its own executor.
    void startNext() {
        std::shared_ptr<HubClient> client;
        {
            std::lock_guard lock(mutex);
            if (next == clients.size()) return;
            client = clients[next++];
        }
        auto self = shared_from_this();
        // The caller may be on another client's thread, and a client may be started only on its
        // own executor.
        boost::asio::post(client->executor(), [self, client] {
            client->Start([self, client](boost::system::error_code ec, const ReplyView& result) {
                if (ec || result.errorCode != 0) return self->settle(false);
                if (self->options.subscribeTo.empty()) return self->settle(true);
                client->Subscribe(self->options.subscribeTo, [self](const ReplyView& reply) {
                    self->settle(reply.errorCode == 0);
                });
            });
        });
    }

    void settle(bool ok) {
        bool last = false;
        {
            std::lock_guard lock(mutex);
            (ok ? ready : failed) += 1;
            last = ready + failed == clients.size();
        }
        // The callback runs outside the lock. The tallies are final here, as every client has been
        // counted.
        if (last) {
            done(ready, failed);
            return;
        }
        startNext();
    }
};

}  // namespace

void ConnectMany(std::vector<std::shared_ptr<HubClient>> clients, ConnectManyOptions options,
                 std::function<void(size_t ready, size_t failed)> done) {
    auto launch = std::make_shared<Launch>();
    launch->clients = std::move(clients);
    launch->options = std::move(options);
    launch->done = std::move(done);
    if (launch->clients.empty()) {
        launch->done(0, 0);
        return;
    }
    const size_t first = std::min(launch->options.parallel, launch->clients.size());
    for (size_t i = 0; i < first; ++i) launch->startNext();
}

}  // namespace hubclient
