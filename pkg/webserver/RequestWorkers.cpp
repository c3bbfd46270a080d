/*
 * Creates the request thread pool and lends it process-wide through one slot, from which
 * RequestWorkers hands it out.
 */
#include "pkg/webserver/RequestWorkers.hpp"

#include <algorithm>
#include <thread>

namespace webserver {

namespace {
lifetime::Slot<boost::asio::thread_pool> lentWorkers("webserver::RequestWorkers");
}  // namespace

// With 8 hardware threads this gives 32. The floor of 16 also covers hardware_concurrency
// returning 0 when the count is unknown.
std::unique_ptr<boost::asio::thread_pool> NewRequestWorkers() {
    // The database's pool size (sqldb::OpenDb).
    return std::make_unique<boost::asio::thread_pool>(
        std::max(16u, 4 * std::thread::hardware_concurrency()));
}

lifetime::Lease LendRequestWorkers(boost::asio::thread_pool& pool) {
    return lentWorkers.lend(pool);
}

boost::asio::thread_pool& RequestWorkers() {
    return lentWorkers.get();
}

}  // namespace webserver
