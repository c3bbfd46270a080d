/*
 * Holds a VideoRoom message body against fixed lists of permitted member names. refusedMember
 * picks the lists by the request and, for a join, by ptype; refusedAgainst looks up each member in
 * them, and refusedInStreams does the same for the objects inside per-stream lists. The answer is
 * the path of the first refused member, or nothing when all pass. A name that is on no list is
 * refused, so a new member has to be added here before browsers can send it.
 */
#include "lib/janus/BrowserFields.hpp"

#include <algorithm>
#include <initializer_list>
#include <span>
#include <string_view>

namespace janus {

namespace {

using Names = std::span<const std::string_view>;

// What web/room/media.js and janus.js send, and what a subscriber of the
// multistream API needs besides; "room" is checked against the token elsewhere.
constexpr std::string_view kPublisherJoin[] = {"request", "ptype", "room", "display"};
constexpr std::string_view kSubscriberJoin[] = {"request",  "ptype",      "room",       "streams",
                                                "use_msid", "autoupdate", "private_id", "feed"};
// "audio" and "video" switch the publisher's own media; "bitrate" caps its
// own video (the bench lowers it).
constexpr std::string_view kPublisherConfigure[] = {"request", "audio",   "video",
                                                    "data",    "bitrate", "keyframe",
                                                    "display", "streams", "descriptions"};
constexpr std::string_view kSubscriberConfigure[] = {
    "request",  "streams",       "restart",        "mid",       "send",     "substream", "temporal",
    "fallback", "spatial_layer", "temporal_layer", "min_delay", "max_delay"};
constexpr std::string_view kPublish[] = {"request", "audiocodec", "videocodec",
                                         "bitrate", "display",    "descriptions",
                                         "audio",   "video",      "data"};
constexpr std::string_view kStart[] = {"request", "room"};
constexpr std::string_view kStreamsOnly[] = {"request", "room", "streams"};
constexpr std::string_view kUpdate[] = {"request", "room", "subscribe", "unsubscribe"};
constexpr std::string_view kBare[] = {"request", "room"};

// Members whose value is a list of per-stream objects, and what those may hold.
constexpr std::string_view kStreamLists[] = {"streams", "subscribe", "unsubscribe", "descriptions"};
// One list serves all four kinds of stream list, so a name added here is accepted in each of them,
// for publishers and subscribers alike.
constexpr std::string_view kStreamMembers[] = {
    "feed",           "mid",       "crossrefid", "sub_mid",    "send",
    "keyframe",       "substream", "temporal",   "fallback",   "spatial_layer",
    "temporal_layer", "min_delay", "max_delay",  "description"};

bool listed(Names names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Returns the refused place as a path for the error text: "streams" if the value is no array,
// "streams[1]" if its second entry is no object, "streams[1].foo" if that entry holds an unlisted
// member foo. An empty array passes.
std::optional<std::string> refusedInStreams(const std::string& member,
                                            const nlohmann::json& value) {
    if (!value.is_array()) return member;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const std::string at = member + "[" + std::to_string(i) + "]";
        if (!value[i].is_object()) return at;
        for (const auto& [name, inner] : value[i].items())
            if (!listed(kStreamMembers, name)) return at + "." + name;
    }
    return std::nullopt;
}

// The lists act as a union: a member passes if at least one holds it. nlohmann's default json
// walks members in key order, so of several refused ones the first by name is reported, whatever
// order the browser sent.
std::optional<std::string> refusedAgainst(const nlohmann::json& body,
                                          std::initializer_list<Names> allowed) {
    for (const auto& [name, value] : body.items()) {
        const bool known = std::any_of(allowed.begin(), allowed.end(),
                                       [&name](Names names) { return listed(names, name); });
        if (!known) return name;
        if (listed(kStreamLists, name))
            if (auto refused = refusedInStreams(name, value)) return refused;
    }
    return std::nullopt;
}

// A member that is absent or not a string reads as empty, which matches no request or ptype and so
// ends in a refusal.
std::string memberText(const nlohmann::json& body, const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Besides unlisted members this can return "request" or "ptype", when that member's value is the
// one at fault and no list can be chosen.
std::optional<std::string> refusedMember(const nlohmann::json& body) {
    if (!body.is_object()) return "request";
    const std::string kind = memberText(body, "request");
    if (kind == "join") {
        const std::string ptype = memberText(body, "ptype");
        if (ptype == "publisher") return refusedAgainst(body, {kPublisherJoin});
        if (ptype == "subscriber") return refusedAgainst(body, {kSubscriberJoin});
        return "ptype";
    }
    // Both lists are needed: ptype and room come from the join's, bitrate and the media switches
    // from the configure's.
    if (kind == "joinandconfigure")
        return refusedAgainst(body, {kPublisherJoin, kPublisherConfigure});
    // The handle may be a publisher's or a subscriber's; neither list holds
    // anything a participant may not set for itself.
    if (kind == "configure")
        return refusedAgainst(body, {kPublisherConfigure, kSubscriberConfigure, kBare});
    // kPublish has no "room"; kBare adds it, as it does for configure above.
    if (kind == "publish") return refusedAgainst(body, {kPublish, kBare});
    if (kind == "start") return refusedAgainst(body, {kStart});
    if (kind == "switch" || kind == "subscribe" || kind == "unsubscribe")
        return refusedAgainst(body, {kStreamsOnly});
    if (kind == "update") return refusedAgainst(body, {kUpdate});
    if (kind == "unpublish" || kind == "pause" || kind == "leave")
        return refusedAgainst(body, {kBare});
    // Reached by any request without a branch above. A name added to the request lists in
    // Admission.cpp also needs a branch here, or it is refused with "field not allowed: request".
    return "request";
}

}  // namespace janus
