/*
 * Serializes a record, posts it with the retrying client and sorts the outcome into a body, an
 * empty string or an error. Records that cannot be serialized are returned as errors before a
 * client is made.
 */
#include "pkg/desktopStream/Send.hpp"

#include "lib/httpclient/Client.hpp"
#include "pkg/desktopStream/Timing.hpp"
#include "pkg/logger/Log.hpp"

namespace desktopStream {

namespace {

// Service replies are small records; anything near this is not one.
constexpr size_t kMaxReplyBytes = size_t{1} << 20;
// How much of an unexpected reply's body the log shows.
constexpr size_t kShownBodyBytes = 512;

std::string describeReply(const httpclient::Reply& reply) {
    std::string shown = reply.body.substr(0, kShownBodyBytes);
    // A body of 513 bytes shows its first 512 and "..."; one of exactly 512 is shown whole.
    if (reply.body.size() > kShownBodyBytes) shown += "...";
    return "status " + reply.status + " body " + shown;
}

}  // namespace

std::expected<std::string, std::string> SendRequest(const std::string& address,
                                                    const Json& record) {
    std::string body;
    try {
        // A strict dump: text that is not valid UTF-8 throws here.
        body = record.dump();
    } catch (const Json::exception& e) {
        LOG("error in convert desktop stream request to str : ", Describe(record), e.what());
        return std::unexpected(std::string(e.what()));
    }
    const httpclient::Client client(
        {.timeLimit = GetTiming().requestTimeLimit, .maxReplyBytes = kMaxReplyBytes});
    auto reply = client.PostWithRetries(address, body, "application/json");
    if (!reply) {
        if (reply.error().kind == httpclient::Failure::Kind::Body)
            LOG("Errored when sending desktop stream request to the server", reply.error().message);
        else
            LOG("Errored when sending desktop stream to the record server", reply.error().message);
        return std::unexpected(reply.error().message);
    }
    // The whole status text is compared, so "201 Created" also counts as unexpected.
    if (reply->status == "200 OK") return std::move(reply->body);
    LOG("Errored when get response from desktop stream  server :: ", describeReply(*reply));
    // Callers cannot tell this from a 200 reply with an empty body.
    return std::string();
}

}  // namespace desktopStream
