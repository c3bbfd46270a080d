#pragma once
// A reply going to many connections, encoded at most once per framing.
#include "lib/realtime/Codec.hpp"
#include "lib/realtime/Transport.hpp"

namespace realtime {

class PreparedReply {
  public:
    explicit PreparedReply(protocol::Reply reply) : reply_(std::move(reply)) {}

    // Not thread-safe: one broadcasting thread uses a prepared reply.
    const Frame& Get(ProtocolType type) {
        Frame& slot = type == ProtocolType::json ? json_ : protobuf_;
        if (!slot) slot = std::make_shared<const std::string>(EncodeReply(type, reply_));
        return slot;
    }

  private:
    protocol::Reply reply_;
    Frame json_;
    Frame protobuf_;
};

}  // namespace realtime
