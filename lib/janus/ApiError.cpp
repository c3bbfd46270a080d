/*
 * Builds an error reply as one line of JSON text.
 */
#include "lib/janus/ApiError.hpp"

#include <nlohmann/json.hpp>

namespace janus {

std::string ErrorReply(std::string_view transaction, std::optional<uint64_t> sessionId, int code,
                       std::string_view reason) {
    nlohmann::json reply = {{"janus", "error"}};
    if (!transaction.empty()) reply["transaction"] = transaction;
    if (sessionId) reply["session_id"] = *sessionId;
    reply["error"] = {{"code", code}, {"reason", reason}};
    // The default handler would throw on text that is not valid UTF-8; replace substitutes such
    // bytes, so a reply can still be written.
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace janus
