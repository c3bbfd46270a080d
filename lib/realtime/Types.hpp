#pragma once
// Records shared by the node, its broker, presence and history.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace realtime {

// Lets maps keyed by std::string be searched with a std::string_view.
struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Who a connection is, as other subscribers see it in presence and join/leave.
struct ClientInfo {
    std::string user;
    std::string client;
    std::string connInfo;  // opaque bytes given by the app at connect
    std::string chanInfo;  // opaque bytes given by the app at subscribe

    friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

// Position in a channel's publication stream. The epoch changes whenever the
// stream is recreated (node restart, metadata expiry), so an offset is only
// meaningful together with its epoch.
struct StreamPosition {
    uint64_t offset = 0;
    std::string epoch;

    friend bool operator==(const StreamPosition&, const StreamPosition&) = default;
};

struct Publication {
    std::string data;
    std::optional<ClientInfo> info;  // the publishing client, when a client published
    uint64_t offset = 0;             // 0 when the channel keeps no history
    std::map<std::string, std::string> tags;
};
using PublicationPtr = std::shared_ptr<const Publication>;

struct PublishOptions {
    // Publications are kept for recovery only when both are set; otherwise only
    // the stream position (epoch and top offset) is kept.
    size_t historySize = 0;
    std::chrono::seconds historyTtl{0};
    std::optional<ClientInfo> clientInfo;
    std::map<std::string, std::string> tags;
};

struct HistoryFilter {
    std::optional<StreamPosition> since;  // publications after this position
    int limit = 0;                        // 0: position only, < 0: no limit
    bool reverse = false;
};

struct HistoryResult {
    StreamPosition position;  // the current top of the stream
    std::vector<PublicationPtr> publications;
};

struct PresenceStats {
    uint32_t numClients = 0;
    uint32_t numUsers = 0;
};

}  // namespace realtime
