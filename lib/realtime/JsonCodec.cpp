/*
 * Converts between JSON text and the protobuf messages. Decoding parses the text once, then walks
 * the tree with Reader objects that pair a parsed object with its raw text. A bad member clears a
 * flag instead of throwing, and merge carries that flag up until the decoder turns it into
 * ErrorBadRequest. Encoding runs a Writer straight onto the output string and leaves out empty
 * strings, zeros and false values, which Reader in turn takes as defaults when they are absent.
 * Payloads are read as raw text, not rebuilt from the parsed tree.
 */
#include "lib/realtime/JsonCodec.hpp"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "lib/realtime/JsonText.hpp"

namespace realtime::json {

namespace {

using nlohmann::json;

// Reading typed members; a member of the wrong type makes the command invalid.
class Reader {
  public:
    // The object is held by reference and the text as a view, so both must outlive the reader and
    // its children. Where payload or child is used, raw must be the text of this same object,
    // because they look the key up in it.
    explicit Reader(const json& object, std::string_view raw) : object_(object), raw_(raw) {}

    bool ok() const { return ok_; }
    // A null member counts as absent: "token": null reads as an empty string and is no error.
    bool has(const char* key) const { return object_.contains(key) && !object_.at(key).is_null(); }

    // An absent member gives the default and leaves ok_ alone, while a wrong type gives the same
    // default and clears ok_. Callers can therefore read many members in a row and test ok() once
    // at the end.
    std::string string(const char* key) {
        if (!has(key)) return {};
        const auto& v = object_.at(key);
        if (!v.is_string()) return fail<std::string>();
        return v.get<std::string>();
    }
    bool boolean(const char* key) {
        if (!has(key)) return false;
        const auto& v = object_.at(key);
        if (!v.is_boolean()) return fail<bool>();
        return v.get<bool>();
    }
    template <typename T>
    T integer(const char* key) {
        if (!has(key)) return 0;
        const auto& v = object_.at(key);
        // Comes first because is_number_integer is true for unsigned values as well. A value above
        // the target's range fails instead of wrapping: 2147483648 does not fit an int32_t, whose
        // maximum is 2147483647.
        if (v.is_number_unsigned()) {
            const auto n = v.get<uint64_t>();
            if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return fail<T>();
            return static_cast<T>(n);
        }
        if (v.is_number_integer()) {
            const auto n = v.get<int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                // Without this test, -1 read as uint64_t would turn into 18446744073709551615.
                if (n < 0) return fail<T>();
                if (static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                    return fail<T>();
            } else {
                if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
                    return fail<T>();
            }
            return static_cast<T>(n);
        }
        // 64-bit values may come as decimal strings.
        if (v.is_string()) {
            const auto& text = v.get_ref<const std::string&>();
            T n{};
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            // from_chars stops at the first character it cannot use, so comparing the end rejects
            // "42x". An empty string or an out-of-range number is reported through ec.
            if (ec != std::errc() || end != text.data() + text.size()) return fail<T>();
            return n;
        }
        // Floating-point values end up here too, so 5.0 is refused although it is a whole number.
        return fail<T>();
    }
    // The raw text of a payload member.
    std::string payload(const char* key) {
        if (!has(key)) return {};
        const auto raw = FindMember(raw_, key);
        // The key is in the parsed tree at this point, so failing to find it in the raw text is
        // treated as an invalid command, not as an absent member.
        if (!raw) return fail<std::string>();
        return std::string(*raw);
    }
    // The holder tells the caller whether there is something to read: it points to the nested
    // object, or is null when the member is absent or not an object. Only the second of these
    // clears ok_. The returned reader is usable in every case; without an object, all its members
    // look absent.
    Reader child(const char* key, const json*& holder) {
        holder = nullptr;
        if (!has(key)) return Reader(empty(), "{}");
        const auto& v = object_.at(key);
        if (!v.is_object()) {
            ok_ = false;
            return Reader(empty(), "{}");
        }
        const auto raw = FindMember(raw_, key);
        if (!raw) {
            ok_ = false;
            return Reader(empty(), "{}");
        }
        holder = &v;
        return Reader(v, *raw);
    }
    // A child has its own flag, so errors met while reading from it reach the parent only if merge
    // is called after those reads.
    void merge(const Reader& other) { ok_ = ok_ && other.ok_; }
    void invalidate() { ok_ = false; }

  private:
    template <typename T>
    T fail() {
        ok_ = false;
        return T{};
    }
    // Static because readers keep a reference to the object; a temporary would be gone before the
    // first read.
    static const json& empty() {
        static const json e = json::object();
        return e;
    }

    const json& object_;
    std::string_view raw_;
    bool ok_ = true;
};

void readConnect(Reader& r, protocol::ConnectRequest& req) {
    req.set_token(r.string("token"));
    req.set_data(r.payload("data"));
    req.set_name(r.string("name"));
    req.set_version(r.string("version"));
    req.set_flag(r.integer<int64_t>("flag"));
    const json* holder = nullptr;
    Reader headers = r.child("headers", holder);
    r.merge(headers);
    if (holder) {
        for (const auto& [k, v] : holder->items()) {
            // Returning here leaves the remaining members unread, which does no harm: the cleared
            // flag makes DecodeCommand discard the whole message.
            if (!v.is_string()) {
                r.invalidate();
                return;
            }
            (*req.mutable_headers())[k] = v.get<std::string>();
        }
    }
    Reader subs = r.child("subs", holder);
    r.merge(subs);
    if (holder) {
        for (const auto& [channel, v] : holder->items()) {
            if (!v.is_object()) {
                r.invalidate();
                return;
            }
            // Only typed members are read from these entries, never a payload or a nested object,
            // so the raw text is not searched and "{}" is enough.
            Reader sub(v, "{}");
            auto& s = (*req.mutable_subs())[channel];
            s.set_recover(sub.boolean("recover"));
            s.set_epoch(sub.string("epoch"));
            s.set_offset(sub.integer<uint64_t>("offset"));
            r.merge(sub);
        }
    }
}

void readSubscribe(Reader& r, protocol::SubscribeRequest& req) {
    req.set_channel(r.string("channel"));
    req.set_token(r.string("token"));
    req.set_recover(r.boolean("recover"));
    req.set_epoch(r.string("epoch"));
    // Both 17 and "17" are accepted. The string form matters for clients that keep numbers as
    // doubles, which are exact only up to 2^53.
    req.set_offset(r.integer<uint64_t>("offset"));
    req.set_data(r.payload("data"));
    req.set_positioned(r.boolean("positioned"));
    req.set_recoverable(r.boolean("recoverable"));
    req.set_join_leave(r.boolean("join_leave"));
    req.set_delta(r.string("delta"));
    req.set_flag(r.integer<int64_t>("flag"));
    req.set_type(r.integer<int32_t>("type"));
}

void readHistory(Reader& r, protocol::HistoryRequest& req) {
    req.set_channel(r.string("channel"));
    req.set_limit(r.integer<int32_t>("limit"));
    req.set_reverse(r.boolean("reverse"));
    const json* holder = nullptr;
    Reader since = r.child("since", holder);
    // mutable_since creates the submessage, so it is called only when the member was given. A
    // request without since thus stays distinct from one that starts at offset 0.
    if (holder) {
        req.mutable_since()->set_offset(since.integer<uint64_t>("offset"));
        req.mutable_since()->set_epoch(since.string("epoch"));
    }
    // Has to follow the reads above, since a bad offset or epoch is recorded in the child's flag
    // first.
    r.merge(since);
}

// --- writing ---------------------------------------------------------------

class Writer {
  public:
    // The writer appends to a string it does not own. first_ says whether the next member needs a
    // comma before it, and one flag is enough without a stack: opening a container sets it, and
    // closing one clears it, because the closed container was itself an entry of the one around
    // it.
    explicit Writer(std::string& out) : out_(out) {}

    void open() {
        out_.push_back('{');
        first_ = true;
    }
    void close() {
        out_.push_back('}');
        first_ = false;
    }
    // The name is written without escaping, so it must be a plain literal; names taken from data
    // go through dataKey.
    void key(std::string_view name) {
        if (!first_) out_.push_back(',');
        first_ = false;
        out_.push_back('"');
        out_.append(name);
        out_.append("\":");
    }
    // A key that comes from data (channel names, client ids, tags) and needs escaping.
    void dataKey(std::string_view name) {
        if (!first_) out_.push_back(',');
        first_ = false;
        AppendString(out_, name);
        out_.push_back(':');
    }
    void stringValue(std::string_view value) { AppendString(out_, value); }
    void string(std::string_view name, std::string_view value) {
        // Leaving the member out loses nothing for a reader that takes an absent string as empty.
        // The same goes for false in boolean and 0 in number.
        if (value.empty()) return;
        key(name);
        AppendString(out_, value);
    }
    void payload(std::string_view name, std::string_view value) {
        if (value.empty()) return;
        key(name);
        AppendPayload(out_, value);
    }
    void boolean(std::string_view name, bool value) {
        if (!value) return;
        key(name);
        out_.append("true");
    }
    template <typename T>
    void number(std::string_view name, T value) {
        if (value == 0) return;
        key(name);
        // The longest 64-bit integers take 20 characters, as in -9223372036854775808, so the
        // conversion has room to spare.
        char buffer[24];
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
        out_.append(buffer, end);
    }
    // Opens a nested object member; the caller closes it.
    void object(std::string_view name) {
        key(name);
        open();
    }
    void beginArray(std::string_view name) {
        key(name);
        out_.push_back('[');
        first_ = true;
    }
    void endArray() {
        out_.push_back(']');
        first_ = false;
    }
    // Called before each array entry. It sets first_ so that the entry's own first member gets no
    // comma; closing the entry clears the flag again, and that is what puts a comma before the
    // next one.
    void element() {
        if (!first_) out_.push_back(',');
        first_ = true;
    }

  private:
    std::string& out_;
    bool first_ = true;
};

void writeClientInfo(Writer& w, const protocol::ClientInfo& info) {
    w.string("user", info.user());
    w.string("client", info.client());
    w.payload("conn_info", info.conn_info());
    w.payload("chan_info", info.chan_info());
}

// Writes the members only. The caller opens and closes the surrounding object, which lets the same
// code serve a push and an array entry.
void writePublication(Writer& w, const protocol::Publication& pub) {
    w.payload("data", pub.data());
    if (pub.has_info()) {
        w.object("info");
        writeClientInfo(w, pub.info());
        w.close();
    }
    w.number("offset", pub.offset());
    if (!pub.tags().empty()) {
        w.object("tags");
        for (const auto& [k, v] : pub.tags()) {
            w.dataKey(k);
            w.stringValue(v);
        }
        w.close();
    }
    w.string("epoch", pub.epoch());
    w.string("channel", pub.channel());
}

void writePublications(Writer& w, std::string_view name,
                       const google::protobuf::RepeatedPtrField<protocol::Publication>& pubs) {
    // An empty list leaves out the whole member instead of writing an empty array.
    if (pubs.empty()) return;
    w.beginArray(name);
    for (const auto& pub : pubs) {
        w.element();
        w.open();
        writePublication(w, pub);
        w.close();
    }
    w.endArray();
}

// Used for the subscribe reply and for the entries of subs in a connect reply; in both places the
// caller has already opened the object.
void writeSubscribeResult(Writer& w, const protocol::SubscribeResult& r) {
    w.boolean("expires", r.expires());
    w.number("ttl", r.ttl());
    w.boolean("recoverable", r.recoverable());
    w.string("epoch", r.epoch());
    writePublications(w, "publications", r.publications());
    w.boolean("recovered", r.recovered());
    w.number("offset", r.offset());
    w.boolean("positioned", r.positioned());
    w.payload("data", r.data());
    w.boolean("was_recovering", r.was_recovering());
    w.boolean("delta", r.delta());
    w.number("id", r.id());
}

// Each kind of event is written when its submessage is present, whatever its fields hold. An event
// with only default fields therefore still shows up, for example as "message":{}.
void writePush(Writer& w, const protocol::Push& p) {
    w.number("id", p.id());
    w.string("channel", p.channel());
    if (p.has_pub()) {
        w.object("pub");
        writePublication(w, p.pub());
        w.close();
    }
    if (p.has_join()) {
        w.object("join");
        // The inner object is opened without a check, so info appears even when every field of it
        // is empty. Two closes are needed below, one for each level.
        w.object("info");
        writeClientInfo(w, p.join().info());
        w.close();
        w.close();
    }
    if (p.has_leave()) {
        w.object("leave");
        w.object("info");
        writeClientInfo(w, p.leave().info());
        w.close();
        w.close();
    }
    if (p.has_unsubscribe()) {
        w.object("unsubscribe");
        w.number("code", p.unsubscribe().code());
        w.string("reason", p.unsubscribe().reason());
        w.close();
    }
    if (p.has_message()) {
        w.object("message");
        w.payload("data", p.message().data());
        w.close();
    }
    if (p.has_subscribe()) {
        const auto& s = p.subscribe();
        w.object("subscribe");
        w.boolean("recoverable", s.recoverable());
        w.string("epoch", s.epoch());
        w.number("offset", s.offset());
        w.boolean("positioned", s.positioned());
        w.payload("data", s.data());
        w.close();
    }
    if (p.has_disconnect()) {
        w.object("disconnect");
        w.number("code", p.disconnect().code());
        w.string("reason", p.disconnect().reason());
        w.boolean("reconnect", p.disconnect().reconnect());
        w.close();
    }
    if (p.has_refresh()) {
        w.object("refresh");
        w.boolean("expires", p.refresh().expires());
        w.number("ttl", p.refresh().ttl());
        w.close();
    }
}

}  // namespace

std::expected<protocol::Command, Error> DecodeCommand(std::string_view line) {
    // The last argument turns exceptions off, so malformed text comes back as a discarded value
    // and is tested on the next line.
    const json doc = json::parse(line, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::unexpected(ErrorBadRequest());
    Reader r(doc, line);
    protocol::Command cmd;
    // A missing id reads as 0, and one above 4294967295 makes the command invalid.
    cmd.set_id(r.integer<uint32_t>("id"));
    const json* holder = nullptr;
    // Runs fill only if the named member is an object, then merges the child so that errors found
    // by fill count. Since fill is what touches the mutable accessor, an absent section leaves its
    // submessage unset. A section of the wrong type, such as "ping": 1, already fails inside
    // child.
    auto section = [&](const char* name, auto&& fill) {
        Reader child = r.child(name, holder);
        if (holder) fill(child);
        r.merge(child);
    };
    section("connect", [&](Reader& c) { readConnect(c, *cmd.mutable_connect()); });
    section("subscribe", [&](Reader& c) { readSubscribe(c, *cmd.mutable_subscribe()); });
    section("unsubscribe",
            [&](Reader& c) { cmd.mutable_unsubscribe()->set_channel(c.string("channel")); });
    section("publish", [&](Reader& c) {
        auto* p = cmd.mutable_publish();
        p->set_channel(c.string("channel"));
        p->set_data(c.payload("data"));
        p->set_type(c.integer<int32_t>("type"));
    });
    section("presence",
            [&](Reader& c) { cmd.mutable_presence()->set_channel(c.string("channel")); });
    section("presence_stats",
            [&](Reader& c) { cmd.mutable_presence_stats()->set_channel(c.string("channel")); });
    section("history", [&](Reader& c) { readHistory(c, *cmd.mutable_history()); });
    // There are no fields to read; calling the accessor is what marks the ping as present.
    section("ping", [&](Reader&) { cmd.mutable_ping(); });
    section("send", [&](Reader& c) { cmd.mutable_send()->set_data(c.payload("data")); });
    section("rpc", [&](Reader& c) {
        cmd.mutable_rpc()->set_method(c.string("method"));
        cmd.mutable_rpc()->set_data(c.payload("data"));
    });
    section("refresh", [&](Reader& c) { cmd.mutable_refresh()->set_token(c.string("token")); });
    section("sub_refresh", [&](Reader& c) {
        cmd.mutable_sub_refresh()->set_channel(c.string("channel"));
        cmd.mutable_sub_refresh()->set_token(c.string("token"));
    });
    // One test covers all the sections, since each was merged into r. A partly filled command is
    // never returned.
    if (!r.ok()) return std::unexpected(ErrorBadRequest());
    return cmd;
}

// Appends one reply to out and keeps what is already there, so replies can be encoded one after
// another into the same string. A reply with id 5 and a ping gives {"id":5,"ping":{}} and a
// newline.
void EncodeReply(const protocol::Reply& reply, std::string& out) {
    Writer w(out);
    w.open();
    w.number("id", reply.id());
    if (reply.has_error()) {
        w.object("error");
        w.number("code", reply.error().code());
        w.string("message", reply.error().message());
        w.boolean("temporary", reply.error().temporary());
        w.close();
    }
    if (reply.has_push()) {
        w.object("push");
        writePush(w, reply.push());
        w.close();
    }
    if (reply.has_connect()) {
        const auto& c = reply.connect();
        w.object("connect");
        w.string("client", c.client());
        w.string("version", c.version());
        w.boolean("expires", c.expires());
        w.number("ttl", c.ttl());
        w.payload("data", c.data());
        if (!c.subs().empty()) {
            w.object("subs");
            for (const auto& [channel, sub] : c.subs()) {
                w.dataKey(channel);
                w.open();
                writeSubscribeResult(w, sub);
                w.close();
            }
            w.close();
        }
        w.number("ping", c.ping());
        w.boolean("pong", c.pong());
        w.string("session", c.session());
        w.string("node", c.node());
        w.close();
    }
    if (reply.has_subscribe()) {
        w.object("subscribe");
        writeSubscribeResult(w, reply.subscribe());
        w.close();
    }
    if (reply.has_unsubscribe()) {
        // The empty object is still written, because the member's name is what tells the client
        // which kind of reply this is. Publish and ping below work the same way.
        w.object("unsubscribe");
        w.close();
    }
    if (reply.has_publish()) {
        w.object("publish");
        w.close();
    }
    if (reply.has_presence()) {
        w.object("presence");
        // The outer object is the reply, the inner one its map from client id to info. The map is
        // written even when empty, giving "presence":{"presence":{}}, unlike subs above, which is
        // left out.
        w.object("presence");
        for (const auto& [clientId, info] : reply.presence().presence()) {
            w.dataKey(clientId);
            w.open();
            writeClientInfo(w, info);
            w.close();
        }
        w.close();
        w.close();
    }
    if (reply.has_presence_stats()) {
        w.object("presence_stats");
        w.number("num_clients", reply.presence_stats().num_clients());
        w.number("num_users", reply.presence_stats().num_users());
        w.close();
    }
    if (reply.has_history()) {
        const auto& h = reply.history();
        w.object("history");
        writePublications(w, "publications", h.publications());
        w.string("epoch", h.epoch());
        w.number("offset", h.offset());
        w.close();
    }
    if (reply.has_ping()) {
        w.object("ping");
        w.close();
    }
    if (reply.has_rpc()) {
        w.object("rpc");
        w.payload("data", reply.rpc().data());
        w.close();
    }
    if (reply.has_refresh()) {
        const auto& r = reply.refresh();
        w.object("refresh");
        w.string("client", r.client());
        w.string("version", r.version());
        w.boolean("expires", r.expires());
        w.number("ttl", r.ttl());
        w.close();
    }
    if (reply.has_sub_refresh()) {
        w.object("sub_refresh");
        w.boolean("expires", reply.sub_refresh().expires());
        w.number("ttl", reply.sub_refresh().ttl());
        w.close();
    }
    w.close();
    // The newline ends the frame; NextLine splits the stream on it.
    out.push_back('\n');
}

std::expected<protocol::EmulationRequest, Error> DecodeEmulationRequest(std::string_view body) {
    const json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::unexpected(ErrorBadRequest());
    Reader r(doc, body);
    protocol::EmulationRequest req;
    req.set_node(r.string("node"));
    req.set_session(r.string("session"));
    if (r.has("data")) {
        const auto& data = doc.at("data");
        // Data may be a JSON string that holds the frames or an embedded JSON value. The string is
        // unescaped, so "{\"id\":1}" yields {"id":1}, and the same object embedded directly yields
        // its raw text.
        if (data.is_string())
            req.set_data(data.get<std::string>());
        else
            req.set_data(r.payload("data"));
    }
    if (!r.ok()) return std::unexpected(ErrorBadRequest());
    return req;
}

}  // namespace realtime::json
