#pragma once
// The members a browser may put into the body of each VideoRoom request it is
// allowed to send. Everything else is the room owner's or the server's alone
// (recording and its file name, secrets and keys, RTP forwarding, a chosen
// participant id, room-wide thresholds) and is refused before anything
// reaches the engine: the engine runs as root and writes where it is told.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace janus {

// The first member of `body` (a VideoRoom request: join, joinandconfigure,
// configure, publish, unpublish, start, pause, switch, subscribe, unsubscribe,
// update, leave) that its kind does not allow, as a path such as "record" or
// "streams[1].record"; nullopt when every member is allowed. A kind outside
// that list answers "request".
std::optional<std::string> refusedMember(const nlohmann::json& body);

}  // namespace janus
