#pragma once
// A participant's connection as the meeting runtime sees it. The real-time
// node's client implements it (pkg/webserver); tests use fakes.
#include <expected>
#include <string>
#include <string_view>

namespace meeting {

struct SendError {
    bool closed = false;  // the connection has ended ("client closed")
    std::string message;
};

class ClientHandle {
  public:
    virtual ~ClientHandle() = default;
    // One asynchronous message to this connection only, in order of sending.
    virtual std::expected<void, SendError> Send(std::string data) = 0;
    // Closes the connection for good: the browser does not reconnect.
    virtual void Disconnect() = 0;
    virtual bool IsSubscribed(std::string_view channel) const = 0;
    virtual std::string UserID() const = 0;
};

}  // namespace meeting
