/*
 * Turns received bytes into one flat ReplyView without copying any text. NextFrame cuts a frame
 * from the message, and DecodeReply walks its fields and hands nested messages to a decoder for
 * each kind, all of which fill the same view. Fields that are not picked out are passed over,
 * whereas malformed bytes at a decoded level make the whole reply fail.
 */
#include "bench/common/Replies.hpp"

#include "bench/common/Wire.hpp"

namespace hubclient {

namespace {

bool decodeError(std::string_view body, ReplyView& out) {
    wire::FieldReader reader(body);
    wire::Field f;
    while (reader.Next(f)) {
        // Number and type are both checked because f is reused: a varint field leaves the bytes of
        // an earlier field in place, and the other way round. If a field occurs twice, the last
        // one counts.
        if (f.number == 1 && f.type == wire::kVarint)
            out.errorCode = static_cast<uint32_t>(f.varint);
        if (f.number == 2 && f.type == wire::kBytes) out.errorMessage = f.bytes;
    }
    return reader.ok();
}

bool decodePublication(std::string_view body, ReplyView& out) {
    wire::FieldReader reader(body);
    wire::Field f;
    while (reader.Next(f)) {
        if (f.number == 4 && f.type == wire::kBytes) out.data = f.bytes;
        if (f.number == 6 && f.type == wire::kVarint) out.offset = f.varint;
    }
    return reader.ok();
}

bool decodeDisconnect(std::string_view body, ReplyView& out) {
    wire::FieldReader reader(body);
    wire::Field f;
    while (reader.Next(f)) {
        if (f.number == 1 && f.type == wire::kVarint)
            out.disconnectCode = static_cast<uint32_t>(f.varint);
        if (f.number == 2 && f.type == wire::kBytes) out.disconnectReason = f.bytes;
    }
    return reader.ok();
}

// Message.data is field 1.
bool decodeMessage(std::string_view body, ReplyView& out) {
    wire::FieldReader reader(body);
    wire::Field f;
    while (reader.Next(f))
        if (f.number == 1 && f.type == wire::kBytes) out.data = f.bytes;
    return reader.ok();
}

bool decodePush(std::string_view body, ReplyView& out) {
    wire::FieldReader reader(body);
    wire::Field f;
    // Stays in place for a push whose kind is not listed below, so it is not mistaken for a
    // command's reply.
    out.push = PushKind::other;
    bool ok = true;
    while (reader.Next(f)) {
        if (f.type != wire::kBytes) continue;
        switch (f.number) {
            case 2:
                // The channel is a field of the push itself, beside the payload, so the two may
                // come in either order.
                out.channel = f.bytes;
                break;
            case 4:
                out.push = PushKind::publication;
                ok = decodePublication(f.bytes, out);
                break;
            case 5:
                // For a join only the kind is recorded; its body is not decoded but can still be
                // found in raw.
                out.push = PushKind::join;
                break;
            case 6:
                out.push = PushKind::leave;
                break;
            case 7:
                out.push = PushKind::unsubscribe;
                break;
            case 8:
                out.push = PushKind::message;
                ok = decodeMessage(f.bytes, out);
                break;
            case 9:
                out.push = PushKind::subscribe;
                break;
            case 10:
                out.push = PushKind::connect;
                break;
            case 11:
                out.push = PushKind::disconnect;
                ok = decodeDisconnect(f.bytes, out);
                break;
            case 12:
                out.push = PushKind::refresh;
                break;
            default:
                break;
        }
        // Stops at the first bad payload, before a later one could set ok to true again.
        if (!ok) return false;
    }
    return reader.ok();
}

bool decodeConnectResult(std::string_view body, ReplyView& out) {
    wire::FieldReader reader(body);
    wire::Field f;
    while (reader.Next(f))
        if (f.number == 1 && f.type == wire::kBytes) out.clientId = f.bytes;
    return reader.ok();
}

}  // namespace

bool NextFrame(std::string_view& message, std::string_view& frame, bool& ok) {
    ok = true;
    if (message.empty()) return false;
    // Working on a copy leaves message untouched when the frame is incomplete.
    std::string_view rest = message;
    uint64_t length = 0;
    if (!wire::ReadVarint(rest, length) || length > rest.size()) {
        ok = false;
        return false;
    }
    // The bytes 02 08 01 00 give the frame 08 01 first, which is a reply with id 1, then an empty
    // frame, which is a ping. The next call returns false with ok still true.
    frame = rest.substr(0, length);
    message = rest.substr(length);
    return true;
}

bool DecodeReply(std::string_view frame, ReplyView& out) {
    // The caller reuses one view for many frames, so values from the previous reply must not
    // remain.
    out = ReplyView{};
    out.raw = frame;
    wire::FieldReader reader(frame);
    wire::Field f;
    while (reader.Next(f)) {
        bool ok = true;
        if (f.number == 1 && f.type == wire::kVarint) {
            out.id = static_cast<uint32_t>(f.varint);
        } else if (f.type == wire::kBytes) {
            // Results of other commands are not decoded; their success shows as errorCode 0.
            if (f.number == 2) ok = decodeError(f.bytes, out);
            if (f.number == 4) ok = decodePush(f.bytes, out);
            if (f.number == 5) ok = decodeConnectResult(f.bytes, out);
        }
        if (!ok) return false;
    }
    return reader.ok();
}

}  // namespace hubclient
