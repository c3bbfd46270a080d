#pragma once
// Frames waiting to be written to one connection, filled from any thread and
// drained by the connection's writer, which sleeps while the queue is empty.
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

    // The writer has ended: later pushes report closed.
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
    std::optional<Disconnect> close_;
    bool closeTaken_ = false;
};

}  // namespace realtime
