#pragma once
// One admitted connection of a participant.
#include <atomic>
#include <memory>
#include <mutex>

#include "dto/messaging.pb.h"
#include "dto/model.pb.h"
#include "pkg/meeting/ClientHandle.hpp"
#include "pkg/meeting/Types.hpp"

namespace meeting {

class User {
  public:
    // The participant as others see it; its permission is changed only under
    // the meeting's lock.
    std::shared_ptr<main::Participant> Participant;
    mutable std::mutex Mu;  // guards Meet
    std::shared_ptr<ClientHandle> Client;
    // Set when a newer connection of the same seat replaced this one.
    std::atomic<bool> ExistUser{false};
    // The seat row; its Connection is the current connection record. Changed
    // only under the meeting's lock.
    std::shared_ptr<main::UserRoom> UserRoom;

    void SetMeet(MeetingPtr meet);
    MeetingPtr GetMeet() const;

    // Encodes the envelope and hands it to this connection; failures are ignored.
    void SendMessage(const main::MessageResponse& response) const;

  private:
    MeetingPtr Meet;
};

}  // namespace meeting
