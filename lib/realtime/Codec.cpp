/*
 * Turns one complete message into a list of commands, and a reply into framed bytes, as JSON or
 * Protobuf according to the connection's type. Both decoders cut one frame per pass from the front
 * of a view and return either the whole list or a single error, so a bad third command discards
 * the two decoded before it. Encoding appends to the caller's string, which lets several replies
 * share one message.
 */
#include "lib/realtime/Codec.hpp"

#include "lib/realtime/Framing.hpp"
#include "lib/realtime/JsonCodec.hpp"

namespace realtime {

namespace {

// A single command can never exceed the largest message a transport accepts;
// the framing check only guards against absurd length prefixes.
constexpr size_t kMaxCommandSize = 64 * 1024 * 1024;

std::expected<std::vector<protocol::Command>, Error> decodeJson(std::string_view data) {
    std::vector<protocol::Command> commands;
    while (!data.empty()) {
        const auto frame = framing::NextLine(data, kMaxCommandSize, true);
        if (frame.status != framing::Status::frame) return std::unexpected(ErrorBadRequest());
        data.remove_prefix(frame.consumed);
        std::string_view line = frame.payload;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        // Blank lines are skipped rather than refused, so a message made only of them yields an
        // empty list, not an error.
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        auto command = json::DecodeCommand(line);
        if (!command) return std::unexpected(command.error());
        commands.push_back(std::move(*command));
    }
    return commands;
}

std::expected<std::vector<protocol::Command>, Error> decodeProtobuf(std::string_view data) {
    std::vector<protocol::Command> commands;
    while (!data.empty()) {
        const auto frame = framing::NextDelimited(data, kMaxCommandSize);
        if (frame.status != framing::Status::frame) return std::unexpected(ErrorBadRequest());
        protocol::Command command;
        if (!command.ParseFromArray(frame.payload.data(), static_cast<int>(frame.payload.size())))
            return std::unexpected(ErrorBadRequest());
        data.remove_prefix(frame.consumed);
        commands.push_back(std::move(command));
    }
    return commands;
}

}  // namespace

std::expected<std::vector<protocol::Command>, Error> DecodeCommands(ProtocolType type,
                                                                    std::string_view data) {
    return type == ProtocolType::json ? decodeJson(data) : decodeProtobuf(data);
}

void EncodeReply(ProtocolType type, const protocol::Reply& reply, std::string& out) {
    if (type == ProtocolType::json) {
        json::EncodeReply(reply, out);
        return;
    }
    // ByteSizeLong also caches the sizes that SerializeWithCachedSizesToArray relies on below, so
    // the reply must not change between the two calls.
    const size_t size = reply.ByteSizeLong();
    framing::AppendVarint(out, size);
    // Taken after the prefix is appended: a 300-byte reply gets a two-byte varint, and its body
    // starts right behind that and any earlier replies.
    const size_t start = out.size();
    out.resize(start + size);
    reply.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data() + start));
}

std::string EncodeReply(ProtocolType type, const protocol::Reply& reply) {
    std::string out;
    EncodeReply(type, reply, out);
    return out;
}

std::expected<protocol::EmulationRequest, Error> DecodeEmulationRequest(ProtocolType type,
                                                                        std::string_view body) {
    if (type == ProtocolType::json) return json::DecodeEmulationRequest(body);
    protocol::EmulationRequest req;
    // Unlike commands, the request is the whole body, with no length prefix to cut off first.
    if (!req.ParseFromArray(body.data(), static_cast<int>(body.size())))
        return std::unexpected(ErrorBadRequest());
    return req;
}

}  // namespace realtime
