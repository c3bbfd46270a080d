#include "lib/realtime/Emulation.hpp"

#include "lib/realtime/Codec.hpp"

namespace realtime {

EmulationStatus DispatchEmulation(Node& node, ProtocolType protocol, std::string_view body) {
    auto request = DecodeEmulationRequest(protocol, body);
    if (!request) return EmulationStatus::badRequest;
    if (request->node() != node.ID()) return EmulationStatus::unknownNode;
    if (auto client = node.FindSession(request->session())) client->HandleMessage(std::move(*request->mutable_data()));
    return EmulationStatus::accepted;
}

}  // namespace realtime
