/*
 * Decodes an emulation body, checks that it names this node, looks up its session and, when
 * dispatching, passes the commands on to that session.
 */
#include "lib/realtime/Emulation.hpp"

#include "lib/realtime/Codec.hpp"

namespace realtime {

EmulationRequest ReadEmulation(Node& node, ProtocolType protocol, std::string_view body) {
    auto request = DecodeEmulationRequest(protocol, body);
    if (!request) return {EmulationStatus::badRequest, nullptr, {}};
    if (request->node() != node.ID()) return {EmulationStatus::unknownNode, nullptr, {}};
    // A session that is not found leaves a null pointer but still counts as accepted; callers test
    // the pointer before using it.
    return {EmulationStatus::accepted, node.FindSession(request->session()),
            std::move(*request->mutable_data())};
}

EmulationStatus DispatchEmulation(Node& node, ProtocolType protocol, std::string_view body) {
    EmulationRequest request = ReadEmulation(node, protocol, body);
    if (request.session) request.session->HandleMessage(std::move(request.data));
    return request.status;
}

}  // namespace realtime
