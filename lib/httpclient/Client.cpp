/*
 * Sends HTTP POSTs through libcurl and turns each outcome into a Reply or an error. Post and
 * PostWithRetries both go through attempt, which makes a fresh curl handle for each try and runs
 * it to the end on the calling thread. During the transfer libcurl calls onHeader and onBody,
 * which fill a Collected on attempt's stack; attempt then reads its flags to choose the kind of
 * failure. Calls share nothing but the client's options and the one-time libcurl set-up.
 */
#include "lib/httpclient/Client.hpp"

#include <cctype>
#include <memory>
#include <mutex>
#include <thread>

#include <curl/curl.h>

namespace httpclient {

namespace {

// libcurl's global set-up has to come before the first handle is made, and call_once makes other
// threads wait until it has finished.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Both callbacks get this object as their user pointer, so it must outlive curl_easy_perform.
struct Collected {
    Reply reply;
    size_t limit = 0;
    bool tooLarge = false;
    // The header block of a final (not 1xx) status has ended: from here on a
    // failure is one of reading the body.
    bool headersDone = false;
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* collected = static_cast<Collected*>(user);
    const size_t n = size * count;
    // Tested before the append, so body never grows past the limit; a reply of exactly limit bytes
    // passes.
    if (collected->reply.body.size() + n > collected->limit) {
        collected->tooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    collected->reply.body.append(data, n);
    return n;
}

// Keeps the last status line ("HTTP/1.1 200 OK") and its Retry-After: an
// interim "100 Continue" comes first when the peer sends one.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* collected = static_cast<Collected*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    auto& reply = collected->reply;
    // Each status line starts the header data afresh. In "HTTP/1.1 200 OK" the first space is at
    // 8, so status becomes "200 OK"; a line without a space gives an empty status.
    if (line.starts_with("HTTP/")) {
        const auto space = line.find(' ');
        reply.status =
            space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1));
        reply.retryAfter.clear();
    } else if (startsWithNoCase(line, "retry-after:")) {
        // 12 is the length of "retry-after:".
        line.remove_prefix(12);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        reply.retryAfter = std::string(line);
    } else if (line.empty() && !reply.status.empty() && !reply.status.starts_with('1')) {
        // The blank line after "100 Continue" does not get here, since the real status is still to
        // come.
        collected->headersDone = true;
    }
    // Any other count would make libcurl abort the transfer.
    return n;
}

// Failures that another attempt would meet again.
bool refusedForGood(CURLcode code) {
    // Codes not listed, time-outs among them, count as worth another attempt.
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_BAD_FUNCTION_ARGUMENT:
            return true;
        default:
            return false;
    }
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

std::expected<Reply, std::string> Client::Post(const std::string& url, const std::string& body,
                                               const std::string& contentType) const {
    auto reply = attempt(url, body, contentType);
    if (!reply) return std::unexpected(std::move(reply.error().message));
    return std::move(*reply);
}

std::expected<Reply, Failure> Client::PostWithRetries(const std::string& url,
                                                      const std::string& body,
                                                      const std::string& contentType,
                                                      const RetryPolicy& policy) const {
    auto outcome =
        RunWithRetries([&] { return attempt(url, body, contentType); }, policy,
                       [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); });
    // attempt never returns GaveUp, and its own transfer errors already name the URL, so the
    // address is added only to the message of the retry loop.
    if (!outcome && outcome.error().kind == Failure::Kind::GaveUp)
        outcome.error().message = "POST " + url + " " + outcome.error().message;
    return outcome;
}

std::expected<Reply, Failure> Client::attempt(const std::string& url, const std::string& body,
                                              const std::string& contentType) const {
    using Kind = Failure::Kind;
    globalInit();
    Easy easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy)
        return std::unexpected(Failure{Kind::Connection, "http client: cannot start a call"});

    // An empty "Content-Type:" removes the form type libcurl would add; an
    // empty "Expect:" stops it from waiting for "100 Continue" on large bodies.
    const std::string type = contentType.empty() ? "Content-Type:" : "Content-Type: " + contentType;
    curl_slist* list = curl_slist_append(nullptr, type.c_str());
    list = curl_slist_append(list, "Expect:");
    Headers headers(list, curl_slist_free_all);

    Collected collected;
    collected.limit = options_.maxReplyBytes;
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and does not copy the body, so body must stay unchanged until the
    // transfer ends. The explicit size lets it hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeLimit.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time limits without signals: safe on any thread
    // Another scheme ends with CURLE_UNSUPPORTED_PROTOCOL, which refusedForGood turns into
    // Refused.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &collected);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &collected);

    const CURLcode done = curl_easy_perform(c);
    const std::string where = "Post \"" + url + "\": ";
    // Checked first because the cut-off also makes done an error, whose general text would not
    // mention the limit.
    if (collected.tooLarge)
        return std::unexpected(Failure{
            Kind::Body,
            where + "reply larger than " + std::to_string(options_.maxReplyBytes) + " bytes"});
    // A time-out counts like any other missing reply: the peer may answer the
    // next attempt.
    const Kind kind = collected.headersDone  ? Kind::Body
                      : refusedForGood(done) ? Kind::Refused
                                             : Kind::Connection;
    // kind is Body here if the final header block had ended and Connection otherwise, as
    // refusedForGood does not list time-outs.
    if (done == CURLE_OPERATION_TIMEDOUT)
        return std::unexpected(Failure{
            kind, where + "timed out after " + std::to_string(options_.timeLimit.count()) + " ms"});
    if (done != CURLE_OK) return std::unexpected(Failure{kind, where + curl_easy_strerror(done)});
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &collected.reply.code);
    // The move is spelled out because returning a member of a local object would copy it, body
    // included.
    return std::move(collected.reply);
}

}  // namespace httpclient
