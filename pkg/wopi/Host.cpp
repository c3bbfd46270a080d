/*
 * Serves the WOPI requests for a document, from raw path to finished reply. Host::serve narrows a
 * request in fixed steps: the path must name a document, the token must be valid for that
 * document, operationOf must know the operation, and changes need the holder's write permission.
 * Only then does it hand over to the functions that read, save or lock. Reading contents and
 * GET_LOCK skip the holder lookup, since a valid token is enough for them. One lock table is
 * shared by the requests of a host, so a save sees the locks taken by earlier requests.
 */
#include "pkg/wopi/Host.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/Offload.hpp"
#include "lib/http/Query.hpp"
#include "lib/http/Url.hpp"
#include "lib/secret/Secret.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/webserver/RequestWorkers.hpp"
#include "pkg/wopi/AccessToken.hpp"
#include "pkg/wopi/Holder.hpp"
#include "pkg/wopi/LockOperations.hpp"
#include "pkg/wopi/Operations.hpp"

namespace wopi {

namespace {

namespace bhttp = boost::beast::http;

// Keeps empty pieces, so the leading "/" counts: "/wopi/files/12_a.odt/contents" gives "", "wopi",
// "files", "12_a.odt" and "contents", five pieces with the file id at index 3. The views point
// into `path`, whose text must outlive them.
std::vector<std::string_view> splitPath(std::string_view path) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return parts;
        path.remove_prefix(slash + 1);
    }
}

// The query as logged: the access token is a bearer value in WOPI and stays
// out of the log.
std::string maskedQuery(std::string_view rawQuery) {
    std::string out;
    for (bool first = true;; first = false) {
        const std::size_t amp = rawQuery.find('&');
        const std::string_view pair = rawQuery.substr(0, amp);
        if (!first) out += '&';
        // The name is decoded before it is compared, so "access%5Ftoken=" is masked as well; the
        // rest of the query is logged as it was sent.
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && http::decodeQueryComponent(pair.substr(0, eq)) ==
                                                std::optional<std::string>("access_token"))
            out += std::string(pair.substr(0, eq + 1)) + secret::MaskSecret(pair.substr(eq + 1));
        else
            out += pair;
        if (amp == std::string_view::npos) return out;
        rawQuery.remove_prefix(amp + 1);
    }
}

std::string joined(const std::vector<std::string_view>& parts) {
    std::string out = "[";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ' ';
        out += parts[i];
    }
    return out + "]";
}

// An absent header and an empty one look the same to the caller: both give an empty string.
std::string headerValue(const http::RequestHeader& request, std::string_view name) {
    const auto found = request.find(name);
    return found == request.end() ? std::string() : std::string(found->value());
}

// The token from the query, as WOPI sends it, or else from an
// "Authorization: Bearer" header, which some office servers add.
std::optional<std::string> accessTokenOf(const http::Exchange& exchange) {
    // An empty access_token in the query counts as none, so the header still gets its turn.
    auto token = http::queryValue(exchange.rawQuery(), "access_token");
    if (token && !token->empty()) return token;
    const std::string authorization = headerValue(exchange.request(), "Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    // The size must exceed the prefix, so a bare "Bearer " yields no token instead of an empty
    // one.
    if (authorization.size() > kBearer.size() && authorization.starts_with(kBearer))
        return authorization.substr(kBearer.size());
    return std::nullopt;
}

// Wall-clock time since the Unix epoch, as a token's validity must hold across processes and
// restarts; the locks use a steady clock instead.
int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The operations a path and method name, before any access check.
enum class Operation { checkFileInfo, lockOperation, getFile, putFile, notImplemented };

// Four path pieces mean the document itself, any other count its contents, so the caller must have
// limited the count to 4 or 5 already. A POST on the document with an override that is no lock
// operation, such as PUT_RELATIVE, ends as notImplemented.
Operation operationOf(std::size_t partCount, bhttp::verb method, std::string_view override) {
    if (partCount == 4) {
        if (method == bhttp::verb::get && override.empty()) return Operation::checkFileInfo;
        if (method == bhttp::verb::post && isLockOperation(override))
            return Operation::lockOperation;
        return Operation::notImplemented;
    }
    if (method == bhttp::verb::get && (override.empty() || override == "GET"))
        return Operation::getFile;
    if (method == bhttp::verb::post && (override.empty() || override == "PUT"))
        return Operation::putFile;
    return Operation::notImplemented;
}

// The handler for one mounted host. It keeps nothing per request: what a request needs lives in
// the coroutine frame of serve, and only the options and the lock table outlast it.
class Host : public http::Handler {
  public:
    explicit Host(HostOptions options)
        : options_(std::move(options)), locks_(std::make_shared<LockTable>()) {}

    boost::asio::awaitable<void> serve(http::Exchange& exchange) override {
        LOG("method : ", std::string(exchange.request().method_string()));
        LOG("URL : ", maskedQuery(exchange.rawQuery()));
        // Split as sent, each piece decoded on its own: an escaped "/" stays
        // inside its piece, where the name check refuses it. A path that
        // names no document is answered with an empty 200.
        const auto parts = splitPath(exchange.rawPath());
        // A trailing slash fails here too: "/wopi/files/12_a.odt/" has five pieces, but the last
        // is empty and not "contents".
        if (parts.size() < 4 || parts.size() > 5 || (parts.size() == 5 && parts[4] != "contents")) {
            co_await respondEmpty(exchange);
            co_return;
        }
        const auto fileId = http::percentDecode(parts[3]);
        const auto file = fileId ? parseFileId(*fileId) : std::nullopt;
        if (!file) {
            // parseFileId logs its own refusals, so only a piece that could not be percent-decoded
            // is logged here.
            if (!fileId) LOG("error in wopi file token");
            co_await respondEmpty(exchange);
            co_return;
        }
        LOG("wopi file path : ", file->path);

        // Every document needs a token the server issued for it.
        const auto token = accessTokenOf(exchange);
        if (!token) {
            LOG("error in get access_token : wopi request");
            co_await respondStatus(exchange, bhttp::status::unauthorized);
            co_return;
        }
        const auto grant = verifyToken(options_.tokens.key, *token, *file, nowMillis());
        // An empty key refuses every request, even when verifyToken accepted the token; the log
        // then says "unchecked", because there is no refusal to name.
        if (options_.tokens.key.empty() || !grant) {
            LOG("wopi access refused : token", grant ? "unchecked" : refusalText(grant.error()),
                "for", file->name);
            co_await respondStatus(exchange, bhttp::status::unauthorized);
            co_return;
        }

        // Kept as a string in this frame because runLockOperation takes a view of it and may still
        // read it after a suspension.
        const std::string override = headerValue(exchange.request(), "X-WOPI-Override");
        const Operation operation = operationOf(parts.size(), exchange.method(), override);
        if (operation == Operation::notImplemented) {
            const auto& request = exchange.request();
            LOG("wopi operation not implemented :", parts.size(), joined(parts),
                "X-WOPI-Override :", override, "Host : ", headerValue(request, "Host"),
                "RequestURI : ",
                exchange.rawPath() +
                    (exchange.hasQuery() ? "?" + maskedQuery(exchange.rawQuery()) : ""));
            co_await respondStatus(exchange, bhttp::status::not_implemented);
            co_return;
        }
        if (operation == Operation::getFile) {
            co_await GetWopiFileContents(exchange, *file);
            co_return;
        }
        // Only GET_LOCK passes here. It changes nothing, so it needs neither the lookup on the
        // workers nor write permission.
        if (operation == Operation::lockOperation && !changesLock(override)) {
            co_await runLockOperation(exchange, *file, override, *locks_);
            co_return;
        }

        // The rest needs who holds the token now: its name, or write access.
        auto lookUp = [grant = *grant] { return holderOf(grant); };
        const Holder holder =
            co_await http::offload(webserver::RequestWorkers().get_executor(), std::move(lookUp));
        if (operation == Operation::checkFileInfo) {
            co_await GetInfo(exchange, *file, holder);
            co_return;
        }
        // This is the permission as holderOf finds it now, so a participant who lost office rights
        // after the token was issued is refused while still connected.
        if (!holder.canWrite) {
            LOG("wopi access refused : participant", holder.userId, "may not write", file->name);
            co_await respondStatus(exchange, bhttp::status::unauthorized);
            co_return;
        }
        if (operation == Operation::putFile)
            co_await SaveWopiFileContents(exchange, *file, options_.maxSaveBytes, *locks_);
        else
            co_await runLockOperation(exchange, *file, override, *locks_);
    }

  private:
    HostOptions options_;
    // Keyed by document path and held in memory; it lives as long as the host.
    std::shared_ptr<LockTable> locks_;
};

}  // namespace

// Each call makes a host with a lock table of its own, so two hosts over the same documents would
// not see each other's locks.
http::HandlerPtr NewHost(HostOptions options) {
    return std::make_shared<Host>(std::move(options));
}

}  // namespace wopi
