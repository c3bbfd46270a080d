/*
 * Answers a token request by tying a join key to a seat, and the seat's meeting to one of its
 * documents. NewTokenEndpoint does the HTTP side and hands the work to the request workers, where
 * issueTokenFor checks body, file id, token key, seat, document and permission in that order and
 * stops at the first refusal. What passes is gathered in a TokenGrant, which issueToken turns into
 * the token.
 */
#include "pkg/wopi/TokenEndpoint.hpp"

#include <chrono>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "lib/http/Offload.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/meeting/Meeting.hpp"
#include "pkg/meeting/User.hpp"
#include "pkg/webserver/RequestWorkers.hpp"
#include "pkg/wopi/AccessToken.hpp"
#include "pkg/wopi/FileId.hpp"
#include "pkg/wopi/Holder.hpp"

namespace wopi {

namespace {

namespace bhttp = boost::beast::http;

// The body is two short texts; anything longer is no token request.
constexpr std::size_t kTokenRequestLimit = 4096;

TokenReply tokenRefusal(int status, const char* word) {
    return {status, nlohmann::json{{"error", word}}.dump()};
}

bool isRegularFile(const std::string& path) {
    struct stat info {};
    // A path that is missing or cannot be examined counts as no file, and so does a directory; a
    // symbolic link is judged by its target.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Whether `name` is the stored name ({id}{ext}) of one of the meeting's office
// documents that can be opened: on this server's disk, or on the external
// office file server that holds it.
bool isOfficeDocument(const meeting::Meeting& meet, const FileRef& file) {
    // For "ab12.docx" the lookup id is "ab12"; a name without a dot is looked up whole.
    const auto record = meet.OfficeFileOf(file.name.substr(0, file.name.find('.')));
    // The lookup used only the part before the first dot, so the full name is compared too: with
    // id "ab12" and ext ".docx", "ab12.pdf" is refused.
    if (!record || record->id() + record->ext() != file.name) return false;
    return !record->server_id().empty() || isRegularFile(file.path);
}

int64_t unixMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TokenReply issueTokenFor(const TokenSettings& settings, const std::string& body, int64_t nowMs) {
    // Exceptions are turned off here, so malformed JSON yields a discarded value, which is not an
    // object and gets the 400 below.
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object() || !json.contains("key") || !json["key"].is_string() ||
        !json.contains("fileId") || !json["fileId"].is_string())
        return tokenRefusal(400, "badRequest");
    const auto file = parseFileId(json["fileId"].get<std::string>());
    if (!file) return tokenRefusal(400, "badFileId");
    if (settings.key.empty()) return tokenRefusal(503, "noTokenKey");

    // The seat is searched for only in the meeting the file id names, so a key from another
    // meeting ends in 401.
    const auto seat = findSeatByKey(file->meetId, json["key"].get<std::string>());
    if (!seat) {
        LOG("wopi token refused: no participant of meeting", file->meetId, "with that key");
        return tokenRefusal(401, "unauthorized");
    }
    if (!isOfficeDocument(*seat->meet, *file)) {
        LOG("wopi token refused: meeting", file->meetId, "has no office document", file->name);
        return tokenRefusal(404, "fileNotFound");
    }
    const auto permission = seat->meet->PermissionOf(*seat->user);
    if (!permission) return tokenRefusal(401, "unauthorized");

    TokenGrant grant;
    grant.meetId = file->meetId;
    grant.fileName = file->name;
    grant.seatId = seat->user->Participant->id();
    grant.name = seat->user->Participant->name();
    // The office permission decides only about writing; a participant without it still gets a
    // token, with canWrite false.
    grant.canWrite = permission->office();
    // An absolute time: at nowMs 1000000 a lifetime of 36000 seconds gives 37000000.
    grant.expiresMs =
        nowMs + std::chrono::duration_cast<std::chrono::milliseconds>(settings.lifetime).count();
    LOG("wopi token issued : meeting", grant.meetId, "file", grant.fileName, "participant",
        grant.seatId, "write", grant.canWrite);
    // The ordered variant keeps the fields in the order they are added.
    nlohmann::ordered_json reply;
    reply["access_token"] = issueToken(settings.key, grant);
    reply["access_token_ttl"] = grant.expiresMs;
    return {200, reply.dump()};
}

http::HandlerPtr NewTokenEndpoint(TokenSettings settings) {
    return http::makeSimpleHandler(
        kTokenRequestLimit,
        [settings = std::move(settings)](http::StringRequest& request, http::Exchange& exchange)
            -> boost::asio::awaitable<http::StringResponse> {
            (void)exchange;
            TokenReply reply;
            if (request.method() != bhttp::verb::post) {
                reply = tokenRefusal(405, "methodNotAllowed");
            } else {
                // The body is copied into the task, while the settings are only referenced and
                // must stay alive in the handler until the task is done.
                auto issue = [&settings, body = request.body()] {
                    return issueTokenFor(settings, body, unixMillis());
                };
                // The coroutine is suspended meanwhile, so the blocking work does not hold up the
                // thread that serves the connection.
                reply = co_await http::offload(webserver::RequestWorkers().get_executor(),
                                               std::move(issue));
            }
            http::StringResponse response(static_cast<bhttp::status>(reply.status),
                                          request.version());
            response.set(bhttp::field::content_type, "application/json");
            // A bearer credential: no cache keeps it.
            response.set(bhttp::field::cache_control, "no-store");
            // HTTP requires a 405 to list the methods that are allowed.
            if (reply.status == 405) response.set(bhttp::field::allow, "POST");
            response.body() = std::move(reply.json);
            // Sets the content length from the body, so it has to follow the body's assignment.
            response.prepare_payload();
            co_return response;
        });
}

}  // namespace wopi
