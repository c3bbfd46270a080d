/*
 * Builds length-prefixed commands by hand and appends them to the caller's buffer. A command's
 * length stands before its content, so both helpers compute the full size first and then write the
 * fields in the same order. Connect and send build their body in a temporary string, while the
 * channel commands compute the body size and write straight into the output. The size arithmetic
 * has to match what the wire functions write, or the receiver would cut the stream in the wrong
 * place.
 */
#include "bench/common/Commands.hpp"

#include "bench/common/Wire.hpp"

namespace hubclient {

namespace {

// Field numbers of client.proto.
enum : uint32_t {
    kCommandId = 1,
    kCommandConnect = 4,
    kCommandSubscribe = 5,
    kCommandUnsubscribe = 6,
    kCommandPublish = 7,
    kCommandSend = 12,
};

// Appends a command whose single request field carries `body`.
void appendCommand(std::string& out, uint32_t id, uint32_t requestField, std::string_view body) {
    // The 1 is the tag byte of field 1. Id 0 counts as nothing because PutUint writes nothing for
    // it.
    const size_t idSize = id == 0 ? 0 : 1 + wire::VarintSize(id);
    // The request is written even when empty: its presence names the method.
    const size_t requestSize = wire::VarintSize((uint64_t{requestField} << 3) | wire::kBytes) +
                               wire::VarintSize(body.size()) + body.size();
    wire::PutVarint(out, idSize + requestSize);
    wire::PutUint(out, kCommandId, id);
    wire::PutTag(out, requestField, wire::kBytes);
    wire::PutVarint(out, body.size());
    out.append(body);
}

// A request with a channel (field 1) and optionally bytes (field 2), encoded
// straight into out: publish is the hot path of the load.
void appendChannelCommand(std::string& out, uint32_t id, uint32_t requestField,
                          std::string_view channel, std::string_view data) {
    // Subscribing to "room" with id 1 gives a body of 1+1+4 = 6 bytes, an id of 2 and a request of
    // 1+1+6 = 8, so the length prefix is 10.
    const size_t bodySize =
        wire::BytesFieldSize(1, channel.size()) + wire::BytesFieldSize(2, data.size());
    const size_t idSize = id == 0 ? 0 : 1 + wire::VarintSize(id);
    const size_t requestSize = wire::VarintSize((uint64_t{requestField} << 3) | wire::kBytes) +
                               wire::VarintSize(bodySize) + bodySize;
    wire::PutVarint(out, idSize + requestSize);
    wire::PutUint(out, kCommandId, id);
    wire::PutTag(out, requestField, wire::kBytes);
    wire::PutVarint(out, bodySize);
    wire::PutBytes(out, 1, channel);
    wire::PutBytes(out, 2, data);
}

}  // namespace

void AppendConnect(std::string& out, uint32_t id, const ConnectParams& params) {
    std::string body;
    wire::PutBytes(body, 1, params.token);
    wire::PutBytes(body, 2, params.data);
    // Field numbers follow the schema, hence the step from 2 to 4. Empty members are left out by
    // PutBytes.
    wire::PutBytes(body, 4, params.name);
    wire::PutBytes(body, 5, params.version);
    appendCommand(out, id, kCommandConnect, body);
}

void AppendSubscribe(std::string& out, uint32_t id, std::string_view channel) {
    appendChannelCommand(out, id, kCommandSubscribe, channel, {});
}

void AppendUnsubscribe(std::string& out, uint32_t id, std::string_view channel) {
    appendChannelCommand(out, id, kCommandUnsubscribe, channel, {});
}

void AppendPublish(std::string& out, uint32_t id, std::string_view channel, std::string_view data) {
    appendChannelCommand(out, id, kCommandPublish, channel, data);
}

void AppendSend(std::string& out, std::string_view data) {
    std::string body;
    wire::PutBytes(body, 1, data);
    appendCommand(out, 0, kCommandSend, body);
}

void AppendPong(std::string& out) {
    out.push_back('\0');
}

}  // namespace hubclient
