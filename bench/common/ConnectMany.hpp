#pragma once
// Starts many hub clients with a bounded number of handshakes in flight (a
// burst of thousands would overflow the server's accept backlog), optionally
// subscribing each to a channel, and reports once every client has settled:
//
//   hubclient::ConnectMany(clients, {.parallel = 200, .subscribeTo = "room"},
//                          [](size_t ready, size_t failed) { ... });
//
// A client is ready when its connect (and subscribe) succeeded. The clients
// may live on different executors; `done` runs on the executor of the client
// that settled last.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/HubClient.hpp"

namespace hubclient {

struct ConnectManyOptions {
    size_t parallel = 200;
    std::string subscribeTo;  // empty: connect only
};

void ConnectMany(std::vector<std::shared_ptr<HubClient>> clients, ConnectManyOptions options,
                 std::function<void(size_t ready, size_t failed)> done);

}  // namespace hubclient
