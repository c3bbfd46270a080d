#pragma once
// What one browser socket may ask of the media engine. Every request is held
// against the socket's token and its own sessions and handles before anything
// reaches Janus: a session may attach only the VideoRoom plugin, and the plugin
// may be asked only to join, publish, subscribe and configure in the one room
// the token names, with only the members a participant may set for itself
// (BrowserFields.hpp: no recording, no file names, no secrets). Everything else (room creation,
// destruction and listing, other plugins, server information, admin calls, other sockets' sessions
// and handles) is refused with an error reply in Janus's own form.
//
// One Admission belongs to one socket and is used by one coroutine at a time,
// so it takes no lock. It knows no network: the gateway session feeds it the
// parsed requests and Janus's replies.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/realtime/TokenBucket.hpp"

namespace janus {

// The room a verified token admits its holder to.
struct RoomGrant {
    std::string room;
    int64_t expires = 0;  // Unix seconds
    std::string seat;     // the holder ("sub"), whose permissions decide what it may publish
};

// Verifies a token; the error says why it was refused.
using TokenCheck = std::function<std::expected<RoomGrant, std::string>(std::string_view token)>;

struct AdmissionOptions {
    std::string plugin = "janus.plugin.videoroom";
    // Browsers' offers and answers for audio, video and a screen are a few
    // kilobytes; anything near this is not a browser's.
    std::size_t maxSdpBytes = 32 * 1024;
    std::size_t maxCandidates = 64;
    // janus.js sends a keepalive every 25 s and a burst of trickles per offer.
    realtime::RateLimit rate{20, 80};
};

// Transactions of the gateway's own requests start with this; a browser may not use it.
inline constexpr std::string_view kGatewayTransactionPrefix = "convoke-gateway:";

struct Verdict {
    enum class Kind { forward, refuse, createRoomFirst };
    Kind kind = Kind::refuse;
    int code = 0;        // refuse: the Janus error code
    std::string reason;  // refuse: the error text
    std::string room;    // createRoomFirst: the room to create before forwarding

    static Verdict Forward() { return {Kind::forward, 0, {}, {}}; }
    static Verdict Refuse(int code, std::string reason) {
        return {Kind::refuse, code, std::move(reason), {}};
    }
};

class Admission {
  public:
    using Clock = std::chrono::steady_clock;

    Admission(TokenCheck check, AdmissionOptions options = {});

    // Decides on one parsed request. `unixNow` re-checks the expiry of the
    // token the socket was admitted with when a request carries none.
    // Forwarded requests lose their "token" member: the engine has no use for it.
    Verdict Check(nlohmann::json& request, Clock::time_point now, int64_t unixNow);

    // Learns from Janus's replies which sessions and handles this socket created.
    void Observe(const nlohmann::json& reply);

    // The room exists in the engine (created by the gateway, or already there).
    void RoomReady(const std::string& room) { readyRooms_.insert(room); }

    const std::string& room() const { return grant_.room; }
    const std::string& seat() const { return grant_.seat; }

  private:
    Verdict checkToken(nlohmann::json& request, int64_t unixNow);
    Verdict checkSession(const nlohmann::json& request) const;
    Verdict checkHandle(const nlohmann::json& request) const;
    Verdict checkMessage(const nlohmann::json& request, uint64_t handle);
    Verdict checkJsep(const nlohmann::json& request) const;
    Verdict checkTrickle(const nlohmann::json& request) const;

    TokenCheck check_;
    AdmissionOptions options_;
    realtime::TokenBucket bucket_;
    RoomGrant grant_;  // empty room until the first verified token
    std::set<uint64_t> sessions_;
    std::map<uint64_t, uint64_t> handles_;  // handle -> its session
    std::set<uint64_t> joinedHandles_;
    std::set<std::string> readyRooms_;
    std::map<std::string, uint64_t, std::less<>> pendingAttach_;  // transaction -> session
    std::set<std::string, std::less<>> pendingCreate_;
};

}  // namespace janus
