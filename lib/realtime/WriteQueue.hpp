#pragma once
// Frames waiting to be written to one connection, filled from any thread and
// drained by the connection's writer, which sleeps while the queue is empty.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/realtime/Transport.hpp"

namespace realtime {

class WriteQueue {
  public:
    explicit WriteQueue(size_t maxBytes) : maxBytes_(maxBytes) {}

    // Adds a frame. wake is set when the writer sleeps and must be woken.
    WriteStatus Push(Frame frame, bool& wake);

    // For a connection that can write from the pushing thread: when the
    // writer sleeps and nothing waits, the caller becomes the writer for this
    // one frame (returns true; the frame counts as taken) and must call
    // EndDirect once it has handed the frame to the socket. Otherwise the
    // frame is queued as by Push. Frames that come while a write is under way
    // gather in the queue and go out together.
    //
    // A connection fed again within a moment was once left to the writer as
    // well, in the hope of gathering more: under a backlog that cost a thread
    // hand-off per frame and made the backlog worse.
    bool PushOrClaim(const Frame& frame, WriteStatus& status, bool& wake);
    // Ends a direct write. Returns true when the writer must be woken: more
    // arrived meanwhile, or unfinished is set (the direct write left work).
    bool EndDirect(bool unfinished);

    // Makes the writer run once even with nothing queued (it has work of its
    // own, such as a control frame). wake as for Push.
    void Nudge(bool& wake);

    // Asks the writer to close the connection. Returns false if a close was
    // requested already. Without flush the queued frames are dropped.
    bool RequestClose(const Disconnect& disconnect, bool flush, bool& wake);

    struct Batch {
        std::vector<Frame> frames;
        size_t bytes = 0;
        std::optional<Disconnect> close;  // set once all frames before it are taken
    };
    // Takes everything queued. When there is nothing, marks the writer asleep
    // (the next Push or RequestClose reports wake) and returns an empty batch.
    Batch Take();

    // The writer has ended: later pushes report closed. Returns once a direct
    // write in progress has ended, so that the socket can be closed.
    void Stop();
    bool Closing() const;

    // Bytes pushed, and bytes taken by the writer, since the queue was made:
    // what was pushed when Pushed() was n has gone to the connection once
    // Taken() >= n.
    uint64_t Pushed() const;
    uint64_t Taken() const;

  private:
    mutable std::mutex mutex_;
    std::vector<Frame> frames_;
    size_t bytes_ = 0;
    size_t maxBytes_;
    uint64_t pushed_ = 0;
    uint64_t taken_ = 0;
    bool sleeping_ = false;
    bool stopped_ = false;
    bool claimed_ = false;  // a direct write is in progress
    bool nudged_ = false;
    std::condition_variable directEnded_;
    std::optional<Disconnect> close_;
    bool closeTaken_ = false;
};

}  // namespace realtime
