#pragma once
// The connection under a client session, as the session sees it: frames to
// write and a way to end it. WebSocket and HTTP streaming implement it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/realtime/Errors.hpp"
#include "lib/realtime/Protocol.hpp"

namespace realtime {

// One or more encoded replies, shared between the connections they go to.
using Frame = std::shared_ptr<const std::string>;

enum class WriteStatus {
    ok,
    closed,   // the connection is ending; the frame was dropped
    overflow  // the client does not read fast enough; the frame was dropped
};

class Transport {
  public:
    virtual ~Transport() = default;

    virtual std::string_view Name() const = 0;
    virtual ProtocolType Protocol() const = 0;
    // True when the client library sends its commands through the emulation
    // endpoint; such a stream has no close code, so a disconnect travels as a push.
    virtual bool Emulation() const = 0;

    // Queues a frame; never blocks. Safe from any thread.
    virtual WriteStatus Write(Frame frame) = 0;
    // The same for a frame that is one of a large fan-out: the transport
    // leaves it to its writer, which may gather it with the next ones, rather
    // than sending it from the calling thread.
    virtual WriteStatus WriteGathered(Frame frame) { return Write(std::move(frame)); }
    // How far the connection has written, in bytes since it began: what was
    // queued when BytesQueued() was n has been handed to the socket once
    // BytesSent() >= n. A transport that writes at once reports 0 for both.
    virtual uint64_t BytesQueued() const { return 0; }
    virtual uint64_t BytesSent() const { return 0; }
    // The session has handled enough of what this connection sent to take
    // more (see Client::HandleMessage): a transport that paused its reading
    // goes on. Safe from any thread.
    virtual void ResumeReading() {}
    // Ends the connection: after the frames already queued when flush is true,
    // at once otherwise. Later writes report closed. Safe from any thread.
    virtual void Close(const Disconnect& disconnect, bool flush) = 0;
};

}  // namespace realtime
