/*
 * Picks Protobuf or JSON for a connection from its request. WebSocket requests are judged by their
 * subprotocol list and HTTP streams by their content type, and in both cases the query parameter
 * can still select Protobuf when that gave no Protobuf match.
 */
#include "lib/realtime/HttpStreamTransport.hpp"
#include "lib/realtime/WebSocketTransport.hpp"

namespace realtime::detail {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// The first parameter with the name decides, and its value is returned as written, without
// percent-decoding: b in /c?a=1&b=2 gives 2. A missing parameter and one without a value both give
// an empty view. The result points into target.
std::string_view QueryParameter(std::string_view target, std::string_view name) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) return {};
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == name)
            return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

WebSocketNegotiation NegotiateWebSocket(std::string_view target,
                                        std::string_view requestedSubprotocols) {
    WebSocketNegotiation result;
    std::string_view list = requestedSubprotocols;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view item = trim(list.substr(0, comma));
        // Protobuf wins wherever it stands in the list, so it returns at once, while a JSON entry
        // is only remembered and the search goes on.
        if (item == kProtobufSubprotocol) {
            result.protocol = ProtocolType::protobuf;
            result.subprotocol = std::string(item);
            return result;
        }
        if (item == kJsonSubprotocol && result.subprotocol.empty())
            result.subprotocol = std::string(item);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    if (QueryParameter(target, kProtocolQueryParameter) == "protobuf")
        result.protocol = ProtocolType::protobuf;
    return result;
}

ProtocolType NegotiateHttpStream(std::string_view target, std::string_view contentType) {
    // Cuts off parameters such as a charset. Without a semicolon, npos makes substr take the whole
    // text.
    const auto semicolon = contentType.find(';');
    if (trim(contentType.substr(0, semicolon)) == "application/octet-stream")
        return ProtocolType::protobuf;
    if (QueryParameter(target, kProtocolQueryParameter) == "protobuf")
        return ProtocolType::protobuf;
    return ProtocolType::json;
}

}  // namespace realtime::detail
