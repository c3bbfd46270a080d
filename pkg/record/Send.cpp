/*
 * Posts JSON to an outside service and turns the outcome into a body or an error. SendRequest
 * signs the record and wraps the token before posting, while SendRequestJsonBytes posts its bytes
 * as they are; both then go through exchange, which differs between them only in where failures
 * are reported. A token that cannot be made ends SendRequest before anything is sent.
 */
#include "pkg/record/Send.hpp"

#include <atomic>

#include "lib/httpclient/Client.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/record/Print.hpp"
#include "pkg/record/Token.hpp"

namespace record {

namespace {

// Service replies are small records; anything near this is not one.
constexpr size_t kMaxReplyBytes = size_t{1} << 20;
// How much of an unexpected reply's body a report shows.
constexpr size_t kShownBodyBytes = 512;

// Atomic because calls may read it from several threads. The 30 seconds hold until
// SetRequestTimeLimit replaces them, and each exchange reads the value once, so a change applies
// from the next call on.
std::atomic<std::chrono::milliseconds> requestTimeLimit{std::chrono::seconds(30)};

// Where the failure texts go.
enum class Report { Log, StandardOutput };

void report(Report to, const std::string& text, const std::string& detail) {
    if (to == Report::Log)
        LOG(text, detail);
    else
        PrintLine(text + " " + detail);
}

std::string describeReply(const httpclient::Reply& reply) {
    std::string shown = reply.body.substr(0, kShownBodyBytes);
    if (reply.body.size() > kShownBodyBytes) shown += "...";
    return "status " + reply.status + " body " + shown;
}

std::expected<std::string, std::string> exchange(const std::string& address,
                                                 const std::string& body, Report to) {
    const httpclient::Client client(
        {.timeLimit = requestTimeLimit.load(), .maxReplyBytes = kMaxReplyBytes});
    // Blocks through the retries: with 30 seconds per attempt, five attempts can take 150 seconds,
    // not counting pauses between them.
    auto reply = client.PostWithRetries(address, body, "application/json");
    if (!reply) {
        if (reply.error().kind == httpclient::Failure::Kind::Body) {
            report(to, "Errored when sending record request to the server", reply.error().message);
        } else {
            report(to, "Errored when sending request to the record server", reply.error().message);
        }
        return std::unexpected(reply.error().message);
    }
    if (reply->status == "200 OK") return std::move(reply->body);
    report(to, "Errored when get response from record  server :: ", describeReply(*reply));
    // An unexpected status yields an empty text as a success, so a caller that needs to know
    // whether the service agreed must examine the body, not just test for an error.
    return std::string();
}

}  // namespace

void SetRequestTimeLimit(std::chrono::milliseconds limit) {
    requestTimeLimit.store(limit);
}

std::expected<std::string, std::string> SendRequest(const std::string& address,
                                                    const Json& record) {
    auto jwt = CreateUserToken(record);
    if (!jwt) {
        PrintLine("error in create token :: " + jwt.error());
        return std::unexpected(jwt.error());
    }
    std::string body;
    try {
        // The doubled braces make an object with one key; a single pair would make a two-element
        // array.
        body = Json{{"Token", *jwt}}.dump();
    } catch (const Json::exception& e) {
        LOG("error in convert record request to str : ", Describe(record), e.what());
        return std::unexpected(std::string(e.what()));
    }
    return exchange(address, body, Report::Log);
}

std::expected<std::string, std::string> SendRequestJsonBytes(const std::string& address,
                                                             const std::string& jsonBytes) {
    return exchange(address, jsonBytes, Report::StandardOutput);
}

}  // namespace record
