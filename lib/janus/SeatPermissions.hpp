#pragma once
// What a seat may publish, as the live meeting says now. The gateway asks
// through this interface; the meeting layer above implements it and hands it
// to the gateway when the gateway is made (the layers point down).
#include <optional>
#include <string>

namespace janus {

struct MediaAllowance {
    bool audio = false;
    bool video = false;  // camera
    bool screen = false;
};

class SeatPermissions {
  public:
    virtual ~SeatPermissions() = default;
    // The allowance of `seat` (the token's "sub") in `room`: nothing allowed
    // for a seat the meeting does not know; nullopt when it cannot be told at
    // the moment (the answer is then asked again shortly). Called on the
    // gateway's thread: must not wait for long.
    virtual std::optional<MediaAllowance> allowance(const std::string& room,
                                                    const std::string& seat) const = 0;
};

}  // namespace janus
