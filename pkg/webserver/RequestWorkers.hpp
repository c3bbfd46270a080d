#pragma once
// The threads the API's database work runs on, off the network threads: as
// many as the database has pooled sessions, so that requests wait for a
// session, not for a thread. Password work waits on its own pool
// (PasswordPool.hpp), which holds at most 6 of these threads at once: the
// others stay free for joins.
#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "lib/lifetime/Slot.hpp"

namespace webserver {

// A pool of that size for this machine.
std::unique_ptr<boost::asio::thread_pool> NewRequestWorkers();

// The process's pool, lent by the services record for its life. Stops the
// process when none is lent.
[[nodiscard]] lifetime::Lease LendRequestWorkers(boost::asio::thread_pool& pool);
boost::asio::thread_pool& RequestWorkers();

}  // namespace webserver
