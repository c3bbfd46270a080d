#pragma once
// The tracks one browser socket publishes, and whether the engine relays each
// of them: a track the seat may not send (audio without `audio`, camera video
// without `video`, a screen without `screen`) is muted by the engine's
// moderation request, and unmuted when the permission comes back. The browser
// cannot widen this: its offer only names the tracks, and a track it calls a
// screen needs the screen permission.
//
// A track is decided once the engine has configured the offer that brought it
// (before that the engine does not know its mid); each configured offer
// decides all of the handle's tracks again, since the engine may have reset them.
// Knows no network: the gateway session feeds it and sends what it returns.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/janus/SeatPermissions.hpp"

namespace janus {

enum class TrackKind { audio, camera, screen };

// One engine moderation request to send.
struct Moderation {
    uint64_t session = 0;
    uint64_t handle = 0;
    nlohmann::json publisher;  // the engine's participant id, as the engine gave it
    std::string mid;
    bool mute = false;
};

// The sending audio and video m-lines of an SDP offer: mid -> kind (video as
// camera). Rejected (port 0) and receive-only or inactive lines are left out.
std::map<std::string, TrackKind> sendingTracks(const std::string& sdp);

class PublishedTracks {
  public:
    // A publish, configure or joinandconfigure with an SDP offer, forwarded
    // for `handle` of `session`. "descriptions" naming a mid "screen" mark it as one.
    void noteOffer(uint64_t session, uint64_t handle, const nlohmann::json& body,
                   const std::string& sdp);
    // The engine's participant id of the handle's publisher ("joined").
    void noteJoined(uint64_t handle, nlohmann::json publisherId);
    // The engine answered the handle's offer: its tracks exist and are decided anew.
    void noteConfigured(uint64_t handle);
    // The handle is gone.
    void forget(uint64_t handle);
    bool empty() const { return handles_.empty(); }

    // The requests that bring every decidable track in line with `allowance`.
    // With nullopt (unknown now) only undecided tracks are settled: muted.
    std::vector<Moderation> reconcile(const std::optional<MediaAllowance>& allowance);

  private:
    struct Track {
        TrackKind kind = TrackKind::camera;
        std::optional<bool> muted;  // as last requested; nullopt: undecided
    };
    struct Handle {
        uint64_t session = 0;
        nlohmann::json publisher;  // null until joined
        std::map<std::string, Track> tracks;
        std::map<std::string, std::string> descriptions;  // mid -> description
        // The sending tracks of the latest offer, until the engine configures it.
        std::optional<std::map<std::string, TrackKind>> offered;
    };
    std::map<uint64_t, Handle> handles_;
};

}  // namespace janus
