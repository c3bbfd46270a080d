#pragma once
// A moderator's recording requests. The recording service records by joining
// the meeting with a seat of its own: every start makes a fresh recorder seat,
// hands its join key to the service in a signed start call and, when the
// service says "ok", books the recording. When the recorder's connection
// closes the service is told to stop and the booking is closed with its
// duration. The server keeps no recording state of its own in between.
#include <cstdint>
#include <string>

#include "dto/model.pb.h"
#include "dto/recorder.pb.h"
#include "pkg/meeting/ClientMessage.hpp"
#include "pkg/meeting/Types.hpp"

namespace record {

// A RecorderRequest from a moderator of a meeting with recording enabled:
// "start" or "stop". Anything else is logged and dropped; requests of other
// participants vanish without a trace. Runs on the meeting's dispatcher.
void Parse(const meeting::ClientMessage& message);

// Makes the seat, calls {Recorder.Host}/start and books the recording on "ok".
void Start(const meeting::ClientMessage& message, const main::RecorderRequest& request);

// Calls {Recorder.Host}/stop for the meeting; the outcome is only reported.
void Stop(int32_t meetId);

// The recorder seat's connection closed: the stop call goes out in a task of
// its own and the booking made for the seat is closed now.
void UserDisconnect(const meeting::UserPtr& user);

// The seat the recording service joins with: a hidden-from-nobody participant
// named after the type, with fresh ids (PID, its join key, from the secure
// source), owned by the meeting's owner.
main::UserRoom NewRecorderSeat(int32_t meetId, const std::string& title, const std::string& ownerId,
                               const std::string& type, int64_t now);

}  // namespace record
