#pragma once
// The shared video player: a moderator sets it, participants with the player
// flag move it. Runs on the meeting's dispatcher thread.
#include "pkg/meeting/ClientMessage.hpp"

namespace videoPlayer {

// VideoPlayerDto from a moderator: becomes the meeting's player and switches
// the panel to Player (later joiners see both in their MeetStatus).
void GetVideoPlayerDto(const meeting::ClientMessage& message);
// VideoPlayerStatus from a participant with the player flag: moves the player;
// the broadcast names the sender as adminid.
void GetVideoPlayerStatus(const meeting::ClientMessage& message);

}  // namespace videoPlayer
