#pragma once
// What the whiteboard takes from outside: its settings, the two document
// queries and the optimizer call. NewServices() makes them from the
// configuration, pkg/sqldb and lib/httpclient; the services record owns and
// lends them before any meeting is loaded, and tests lend fakes instead. Read
// without locking while lent.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/httpclient/Client.hpp"
#include "lib/lifetime/Slot.hpp"
#include "pkg/meeting/Extensions.hpp"
#include "pkg/meeting/Types.hpp"
#include "pkg/sqldb/Queries.hpp"

namespace whiteboard {

struct Settings {
    bool Optimized = false;     // compaction on
    std::string OptimizedUrl;   // base address of the optimizer, no trailing "/"
    std::string OptimizedType;  // "node", or the local optimizer ("rust")
    std::chrono::nanoseconds OptimizedInterval{std::chrono::seconds(30)};  // save period
    std::chrono::milliseconds OptimizedTimeout{std::chrono::seconds(30)};  // one optimizer call
    // What a participant may add: the bytes of one update and of a page's
    // updates together (as decoded), and how soon the same page is sent to
    // the same connection again.
    size_t MaxUpdateBytes = size_t{1} << 20;
    size_t MaxPageBytes = size_t{16} << 20;
    std::chrono::milliseconds PageResendInterval{std::chrono::seconds(3)};
};

using PostReply = std::expected<httpclient::Reply, std::string>;

struct Services {
    Settings settings;
    std::function<sqldb::Result<void>(sqldb::ProfessionalDocDb& row)> AddDoc;
    std::function<sqldb::Result<sqldb::ProfessionalDocDb>(int32_t meetId, int64_t fileId,
                                                          const std::string& docId)>
        GetDoc;
    // POST body to url; an empty contentType sends none.
    std::function<PostReply(const std::string& url, const std::string& body,
                            const std::string& contentType)>
        Post;
};

[[nodiscard]] lifetime::Lease LendServices(Services& services);
const Services& GetServices();

// The settings from the configuration. A save period that is not a positive
// number of seconds, a time limit below zero, or a size bound that is not
// positive (or a page bound below the update bound) is refused with the reason.
std::expected<Settings, std::string> SettingsFromConfig();

// The services from the configuration and the real queries and client.
// Refused settings end start-up: the caller logs the reason and stops.
std::expected<std::unique_ptr<Services>, std::string> NewServices();

// Plugs the whiteboard into the meeting runtime's `hooks`.
void Install(meeting::Extensions& hooks);

// Writes the changed pages of the meetings' boards now, without compaction
// (the process is about to end).
void SaveNow(const std::vector<meeting::MeetingPtr>& meetings);

}  // namespace whiteboard
