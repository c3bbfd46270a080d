#pragma once
// Who is subscribed to a channel with presence on. Held in memory now; a
// shared store implements the same interface for several nodes.
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "lib/realtime/Errors.hpp"
#include "lib/realtime/Types.hpp"

namespace realtime {

class PresenceManager {
  public:
    virtual ~PresenceManager() = default;
    // Client id -> its info.
    virtual std::expected<std::map<std::string, ClientInfo>, Error> Presence(
        std::string_view channel) = 0;
    virtual std::expected<PresenceStats, Error> Stats(std::string_view channel) = 0;
    virtual std::expected<void, Error> Add(std::string_view channel, const ClientInfo& info) = 0;
    virtual std::expected<void, Error> Remove(std::string_view channel,
                                              std::string_view clientId) = 0;
};

}  // namespace realtime
