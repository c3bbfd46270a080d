/*
 * Filters one socket's requests on their way to the engine and follows the engine's replies to
 * know what the socket owns. Check first runs the tests common to all requests (shape,
 * transaction, rate, token), then branches on the verb to those for session, handle, SDP,
 * candidates or message body; the first refusal ends it. Create and attach are noted by
 * transaction, and Observe turns their successful replies into entries of sessions_ and handles_,
 * which later checks look up. Replies must therefore reach Observe before the requests that build
 * on them, and RoomReady must be called before joins are simply forwarded.
 */
#include "lib/janus/Admission.hpp"

#include <array>
#include <optional>

#include "lib/janus/ApiError.hpp"
#include "lib/janus/BrowserFields.hpp"

namespace janus {

namespace {

// Requests answered for a bounded while; a socket that never sees replies
// (the engine went away) cannot grow these without limit.
constexpr std::size_t kPendingLimit = 256;

constexpr std::array kJoinRequests = {std::string_view("join"),
                                      std::string_view("joinandconfigure")};
// Requests that act on the room the handle has joined.
constexpr std::array kInRoomRequests = {
    std::string_view("configure"), std::string_view("publish"),     std::string_view("unpublish"),
    std::string_view("start"),     std::string_view("pause"),       std::string_view("switch"),
    std::string_view("subscribe"), std::string_view("unsubscribe"), std::string_view("update"),
    std::string_view("leave"),
};

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& list, std::string_view value) {
    for (auto item : list)
        if (item == value) return true;
    return false;
}

// A missing member, a string, a negative number and a fraction all give nothing, so callers report
// each of them as a missing element.
std::optional<uint64_t> idMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
}

// An absent member, one of another type and an empty string all come back as empty text; callers
// that need a value refuse on that.
std::string stringMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// bucket_ reads options_, not the moved-from parameter. This relies on options_ being declared
// before bucket_ in the class, because members are initialised in declaration order.
Admission::Admission(TokenCheck check, AdmissionOptions options)
    : check_(std::move(check)), options_(std::move(options)), bucket_(options_.rate) {}

Verdict Admission::Check(nlohmann::json& request, Clock::time_point now, int64_t unixNow) {
    if (!request.is_object())
        return Verdict::Refuse(kInvalidJsonObject, "request is not a JSON object");
    const auto verb = request.find("janus");
    if (verb == request.end() || !verb->is_string())
        return Verdict::Refuse(kMissingMandatoryElement, "missing mandatory element (janus)");
    const auto transaction = request.find("transaction");
    if (transaction == request.end() || !transaction->is_string() ||
        transaction->get_ref<const std::string&>().empty())
        return Verdict::Refuse(kMissingMandatoryElement, "missing mandatory element (transaction)");
    if (transaction->get_ref<const std::string&>().starts_with(kGatewayTransactionPrefix))
        return Verdict::Refuse(kUnauthorized, "transaction identifier is reserved");
    // Taken before the token check, so requests with bad tokens use up the allowance too and
    // check_ runs no more often than the bucket permits.
    if (!bucket_.Take(now)) return Verdict::Refuse(kTooManyRequests, "too many requests");
    if (auto token = checkToken(request, unixNow); token.kind == Verdict::Kind::refuse)
        return token;

    // Both iterators were found before checkToken erased "token". They still hold because
    // nlohmann's default json keeps members in a std::map, where erasing one leaves the others in
    // place; with ordered_json they would have to be looked up again.
    const std::string& name = verb->get_ref<const std::string&>();
    const std::string& tx = transaction->get_ref<const std::string&>();
    if (name == "create") {
        // An entry leaves the set only when Observe sees a success or an error for its
        // transaction, so unanswered creates keep counting towards the limit.
        if (pendingCreate_.size() >= kPendingLimit)
            return Verdict::Refuse(kTooManyRequests, "too many requests");
        pendingCreate_.insert(tx);
        return Verdict::Forward();
    }
    if (name == "keepalive" || name == "destroy") return checkSession(request);
    if (name == "attach") {
        if (auto session = checkSession(request); session.kind == Verdict::Kind::refuse)
            return session;
        if (stringMember(request, "plugin") != options_.plugin)
            return Verdict::Refuse(kUnauthorizedPlugin, "plugin not allowed");
        if (pendingAttach_.size() >= kPendingLimit)
            return Verdict::Refuse(kTooManyRequests, "too many requests");
        // The session is stored with the transaction because Observe takes only the new handle's
        // id from the reply. checkSession has already shown session_id to be present and unsigned,
        // so the dereference holds.
        pendingAttach_.emplace(tx, *idMember(request, "session_id"));
        return Verdict::Forward();
    }
    if (name == "detach" || name == "hangup") return checkHandle(request);
    if (name == "trickle") {
        if (auto handle = checkHandle(request); handle.kind == Verdict::Kind::refuse) return handle;
        return checkTrickle(request);
    }
    if (name == "message") {
        // checkMessage comes last because it alone changes state: a join whose jsep is refused
        // must not mark the handle as joined.
        if (auto handle = checkHandle(request); handle.kind == Verdict::Kind::refuse) return handle;
        if (auto jsep = checkJsep(request); jsep.kind == Verdict::Kind::refuse) return jsep;
        return checkMessage(request, *idMember(request, "handle_id"));
    }
    return Verdict::Refuse(kUnauthorized, "request not allowed: " + name);
}

// Admits a request on the token it carries or, without one, on the grant remembered from an
// earlier request; an empty grant_.room means there is none yet. A later token for the same room
// and seat replaces the grant, which lets a socket prolong its stay. One for another room or seat
// is refused and the old grant stays in force.
Verdict Admission::checkToken(nlohmann::json& request, int64_t unixNow) {
    const auto token = request.find("token");
    if (token == request.end()) {
        // Requests after the first may lean on the token the socket was admitted with.
        if (grant_.room.empty())
            return Verdict::Refuse(kUnauthorized, "Unauthorized request (missing token)");
        // The expiry second itself no longer counts: with expires at 1000, a request at 999 passes
        // and one at 1000 is refused. This covers the remembered grant; a token carried by the
        // request is judged by check_.
        if (unixNow >= grant_.expires)
            return Verdict::Refuse(kUnauthorized, "Unauthorized request (token has expired)");
        return Verdict::Forward();
    }
    if (!token->is_string())
        return Verdict::Refuse(kUnauthorized, "Unauthorized request (token is not a string)");
    auto grant = check_(token->get_ref<const std::string&>());
    if (!grant)
        return Verdict::Refuse(kUnauthorized, "Unauthorized request (" + grant.error() + ")");
    if (!grant_.room.empty() && grant->room != grant_.room)
        return Verdict::Refuse(kUnauthorized, "Unauthorized request (token names another room)");
    // One socket speaks for one seat: its permissions decide what the socket publishes.
    if (!grant_.room.empty() && grant->seat != grant_.seat)
        return Verdict::Refuse(kUnauthorized, "Unauthorized request (token names another seat)");
    grant_ = std::move(*grant);
    // Erased only after its last use, since the iterator and the string given to check_ belong to
    // this member.
    request.erase("token");
    return Verdict::Forward();
}

Verdict Admission::checkSession(const nlohmann::json& request) const {
    const auto session = idMember(request, "session_id");
    if (!session)
        return Verdict::Refuse(kMissingMandatoryElement, "missing mandatory element (session_id)");
    if (!sessions_.contains(*session)) return Verdict::Refuse(kSessionNotFound, "No such session");
    return Verdict::Forward();
}

// The handle must belong to the very session the request names. If handle 7 was attached under
// session 1, sending it with session 2 is refused even when the socket owns both.
Verdict Admission::checkHandle(const nlohmann::json& request) const {
    if (auto session = checkSession(request); session.kind == Verdict::Kind::refuse) return session;
    const auto handle = idMember(request, "handle_id");
    if (!handle)
        return Verdict::Refuse(kMissingMandatoryElement, "missing mandatory element (handle_id)");
    const auto owner = handles_.find(*handle);
    if (owner == handles_.end() || owner->second != *idMember(request, "session_id"))
        return Verdict::Refuse(kHandleNotFound, "No such handle in this session");
    return Verdict::Forward();
}

// A message without a jsep passes, as most requests need none. The SDP is measured in bytes after
// JSON decoding, and one of exactly maxSdpBytes is still accepted.
Verdict Admission::checkJsep(const nlohmann::json& request) const {
    const auto jsep = request.find("jsep");
    if (jsep == request.end()) return Verdict::Forward();
    if (!jsep->is_object())
        return Verdict::Refuse(kInvalidElementType, "invalid element type (jsep)");
    const auto sdp = jsep->find("sdp");
    if (sdp == jsep->end() || !sdp->is_string() || stringMember(*jsep, "type").empty())
        return Verdict::Refuse(kJsepInvalidSdp, "jsep needs a type and an sdp");
    if (sdp->get_ref<const std::string&>().size() > options_.maxSdpBytes)
        return Verdict::Refuse(kJsepInvalidSdp, "sdp too large");
    return Verdict::Forward();
}

Verdict Admission::checkTrickle(const nlohmann::json& request) const {
    const auto candidate = request.find("candidate");
    const auto candidates = request.find("candidates");
    if (candidate != request.end()) {
        if (!candidate->is_object())
            return Verdict::Refuse(kInvalidElementType, "invalid element type (candidate)");
        return Verdict::Forward();
    }
    if (candidates == request.end())
        return Verdict::Refuse(kMissingMandatoryElement, "missing mandatory element (candidate)");
    if (!candidates->is_array())
        return Verdict::Refuse(kInvalidElementType, "invalid element type (candidates)");
    // With the default limit a list of 64 candidates passes and one of 65 is refused.
    if (candidates->size() > options_.maxCandidates)
        return Verdict::Refuse(kInvalidElementType, "too many candidates");
    return Verdict::Forward();
}

// Needs checkToken and checkHandle to have passed, as it compares against grant_.room and records
// the handle. A join must name the token's room; an in-room request may leave the room out but may
// not name another, and its handle must have been through a join. Requests in neither list are
// refused.
Verdict Admission::checkMessage(const nlohmann::json& request, uint64_t handle) {
    const auto body = request.find("body");
    if (body == request.end() || !body->is_object())
        return Verdict::Refuse(kMissingMandatoryElement, "missing mandatory element (body)");
    const std::string what = stringMember(*body, "request");
    const auto roomMember = body->find("room");
    // Only a JSON string can match: a room sent as the number 1234 is not the token's room "1234".
    const bool namesOwnRoom = roomMember != body->end() && roomMember->is_string() &&
                              roomMember->get_ref<const std::string&>() == grant_.room;
    if (oneOf(kJoinRequests, what)) {
        if (!namesOwnRoom) return Verdict::Refuse(kUnauthorized, "room not allowed by the token");
        const std::string ptype = stringMember(*body, "ptype");
        if (ptype != "publisher" && ptype != "subscriber")
            return Verdict::Refuse(kUnauthorized, "participant type not allowed");
        // refusedMember holds joinandconfigure against the publisher lists without looking at
        // ptype, so the type has to be settled here.
        if (what == "joinandconfigure" && ptype != "publisher")
            return Verdict::Refuse(kUnauthorized, "participant type not allowed");
        if (auto refused = refusedMember(*body))
            return Verdict::Refuse(kUnauthorized, "field not allowed: " + *refused);
        // Marked when the join is let through, not when the engine confirms it, so that a
        // configure sent right behind the join is not refused for want of a reply. Observe removes
        // the mark when the handle is detached.
        joinedHandles_.insert(handle);
        // Until RoomReady has been called for this room, each accepted join comes back as
        // createRoomFirst, and it is for the caller to create the room and then forward the
        // request.
        if (!readyRooms_.contains(grant_.room))
            return {Verdict::Kind::createRoomFirst, 0, {}, grant_.room};
        return Verdict::Forward();
    }
    if (oneOf(kInRoomRequests, what)) {
        if (roomMember != body->end() && !namesOwnRoom)
            return Verdict::Refuse(kUnauthorized, "room not allowed by the token");
        if (!joinedHandles_.contains(handle))
            return Verdict::Refuse(kUnauthorized, "join the room first");
        if (auto refused = refusedMember(*body))
            return Verdict::Refuse(kUnauthorized, "field not allowed: " + *refused);
        return Verdict::Forward();
    }
    return Verdict::Refuse(kUnauthorized,
                           "request not allowed: " + (what.empty() ? std::string("(none)") : what));
}

// Matches replies by transaction, because the id of a new session or handle is first known from
// the reply. A success with data.id records it; an error, or a success without a usable id, only
// frees the pending entry. Other verbs leave pending entries alone, except that "detached" drops
// the handle named in "sender".
void Admission::Observe(const nlohmann::json& reply) {
    if (!reply.is_object()) return;
    const std::string verb = stringMember(reply, "janus");
    if (verb == "detached") {
        if (const auto handle = idMember(reply, "sender")) {
            handles_.erase(*handle);
            joinedHandles_.erase(*handle);
        }
        return;
    }
    const std::string tx = stringMember(reply, "transaction");
    if (tx.empty() || (verb != "success" && verb != "error")) return;
    const auto data = reply.find("data");
    const auto id = data != reply.end() && data->is_object() ? idMember(*data, "id") : std::nullopt;
    if (auto created = pendingCreate_.find(tx); created != pendingCreate_.end()) {
        pendingCreate_.erase(created);
        if (verb == "success" && id) sessions_.insert(*id);
        return;
    }
    if (auto attached = pendingAttach_.find(tx); attached != pendingAttach_.end()) {
        // The session is read from the entry before the erase below, which invalidates the
        // iterator.
        if (verb == "success" && id) handles_[*id] = attached->second;
        pendingAttach_.erase(attached);
    }
}

}  // namespace janus
