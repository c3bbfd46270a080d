#pragma once
// Which stop attempt of a meeting's room is the latest. Every attempt takes
// the next value of one process-wide counter and records it for its meeting;
// when its grace period ends, only the attempt still recorded may delete the
// room, so a later attempt supersedes an earlier one.
#include <cstdint>
#include <map>
#include <mutex>

namespace desktopStream {

class StopGenerations {
  public:
    // Starts an attempt for the meeting: its generation.
    uint64_t Begin(int32_t meetId);
    // Whether the attempt is still the meeting's latest; if so the meeting's
    // entry is dropped (the attempt goes ahead, and no later check needs it).
    bool TakeIfLatest(int32_t meetId, uint64_t generation);
    // The counter's current value.
    uint64_t Current() const;

  private:
    mutable std::mutex mutex_;
    uint64_t counter_ = 0;
    std::map<int32_t, uint64_t> latest_;
};

// The process's generations, shared by all meetings.
StopGenerations& Generations();

}  // namespace desktopStream
