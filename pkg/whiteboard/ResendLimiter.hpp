#pragma once
// How often one connection is sent a whole page on request (init,
// updateIdError): once per page within the interval. A page can hold
// megabytes, so a connection asking in a loop would otherwise make the
// server send it megabytes per request. Entries of connections that are gone
// or whose interval has passed are dropped on the next request, so the table
// holds at most one entry per live connection and page asked for lately.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "pkg/meeting/Types.hpp"

namespace whiteboard {

class ResendLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    // Whether the connection may be sent the page now; when it may, the
    // time is noted.
    bool allow(const meeting::UserPtr& user, int64_t fileId, const std::string& docId,
               std::chrono::milliseconds interval, Clock::time_point now = Clock::now());

    size_t size() const;

  private:
    using Key = std::tuple<const meeting::User*, int64_t, std::string>;
    struct Sent {
        std::weak_ptr<meeting::User> user;
        Clock::time_point at;
    };

    mutable std::mutex Mu;
    std::map<Key, Sent> sent;
};

}  // namespace whiteboard
