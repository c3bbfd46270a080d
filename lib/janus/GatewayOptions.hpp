#pragma once
// Everything a gateway session needs to know, gathered in one record that
// every session of one gateway shares.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "lib/janus/Admission.hpp"
#include "lib/janus/SeatPermissions.hpp"

namespace janus {

struct GatewayOptions {
    // Port of the engine's WebSocket API on 127.0.0.1; 0 while it is not running.
    std::function<unsigned short()> enginePort;
    std::string engineApiSecret;  // added to every forwarded request
    std::string adminKey;         // lets the gateway (never a browser) create rooms
    TokenCheck tokenCheck;
    AdmissionOptions admission;
    // A browser's largest message: an offer with audio, video and a screen
    // is under 16 KiB.
    std::size_t maxMessageBytes = 64 * 1024;
    // Replies and events waiting for a browser that does not read: past this
    // the socket is closed rather than held in memory.
    std::size_t maxOutboxBytes = 4 << 20;
    // Refused requests in a row before the socket is closed.
    int maxRefusalsInARow = 50;
    // How long a new socket waits for the engine (it may be starting or restarting).
    std::chrono::milliseconds enginePatience{5000};
    // Room creation answered by the engine within this, or the join is refused.
    std::chrono::milliseconds roomCreationTimeout{5000};
    // Publishers a room admits: a camera and a screen per participant.
    int publishersPerRoom = 200;
    // The live meeting's word on what each seat may publish; null: every
    // admitted track is relayed (a media server without meetings of its own).
    std::shared_ptr<const SeatPermissions> permissions;
    // How often a publishing socket asks again: a permission taken away stops
    // the track at the others within this plus a round trip to the engine.
    std::chrono::milliseconds permissionInterval{500};
};

}  // namespace janus
