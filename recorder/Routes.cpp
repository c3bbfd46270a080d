/*
 * Answers the meeting server's start and stop requests over HTTP. Each request passes through
 * claimsOf, which checks method, body and token, and then through the order parser, which checks
 * the secret and the fields. Only an accepted order reaches the shared Recordings object. Requests
 * refused on the way get a 4xx status, while a start that was accepted but did not succeed is
 * answered with 200 and its outcome in the Status field.
 */
#include "recorder/Routes.hpp"

#include <nlohmann/json.hpp>

#include "lib/http/Handler.hpp"
#include "lib/http/Offload.hpp"
#include "lib/logging/Log.hpp"
#include "recorder/Orders.hpp"
#include "recorder/Token.hpp"

namespace recorder {

namespace {

namespace bhttp = http::bhttp;
constexpr std::size_t kBodyLimit = 64 * 1024;

http::StringResponse statusReply(const http::StringRequest& request, bhttp::status status,
                                 std::string_view state, std::string_view message) {
    http::StringResponse response(status, request.version());
    response.set(bhttp::field::content_type, "application/json");
    response.body() = nlohmann::json{{"Status", state}, {"Message", message}}.dump();
    // Sets the content length from the body, so it has to come after the body is filled.
    response.prepare_payload();
    return response;
}

http::StringResponse refusal(const http::StringRequest& request, int status,
                             std::string_view message) {
    return statusReply(request, static_cast<bhttp::status>(status), "error", message);
}

// The verified claims of the request's token, or the reply that refuses it.
std::expected<nlohmann::json, http::StringResponse> claimsOf(const http::StringRequest& request,
                                                             const RouteContext& context) {
    if (request.method() != bhttp::verb::post)
        return std::unexpected(refusal(request, 405, "POST only"));
    // With exceptions switched off, broken JSON gives a discarded value, which the next test turns
    // into a 400 reply. The tests there run in order, so Token is looked up only in an object that
    // contains it.
    const auto body = nlohmann::json::parse(request.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("Token") ||
        !body["Token"].is_string())
        return std::unexpected(refusal(request, 400, "the body is not {\"Token\": text}"));
    auto claims =
        verifyToken(body["Token"].get<std::string>(), context.settings.tokenKey, context.now());
    if (!claims) {
        LOG_WARN("refused a request from the meeting server:", claims.error());
        return std::unexpected(refusal(request, 401, claims.error()));
    }
    return std::move(*claims);
}

std::string streamHost(const std::string& url) {
    const auto scheme = url.find("://");
    const auto end = url.find_first_of("/?", scheme + 3);
    return url.substr(0, end);
}

// Coroutines take what they use as parameters: a lambda's captures would
// not live as long as the coroutine.
boost::asio::awaitable<http::StringResponse> start(http::StringRequest& request,
                                                   RouteContext context) {
    auto claims = claimsOf(request, context);
    if (!claims) co_return std::move(claims.error());
    auto order = startOrderOf(*claims, context.settings.hostApiSecret);
    if (!order) {
        LOG_WARN("refused a start:", order.error().message);
        co_return refusal(request, order.error().status, order.error().message);
    }
    LOG("start of meet", order->meetId, kindName(order->kind),
        writesFile(order->kind) ? "file " + order->fileName : std::string(),
        streams(order->kind) ? "stream to " + streamHost(order->rtmpUrl) : std::string());
    // Named, not a temporary of the co_await: GCC 12 destroys those twice.
    auto work = [&recordings = context.recordings, order = *order] {
        return recordings.start(order);
    };
    // Recordings::start blocks for seconds while the programs come up, so it runs on the worker
    // pool and this coroutine resumes with its result.
    auto workers = context.workers.get_executor();
    auto started = co_await http::offload(workers, std::move(work));
    // Busy means that the limit was reached and nothing was launched. Failed means that a program
    // did not come up.
    if (!started)
        co_return statusReply(request, bhttp::status::ok, started.error().busy ? "busy" : "failed",
                              started.error().message);
    co_return statusReply(request, bhttp::status::ok, "ok", "");
}

boost::asio::awaitable<http::StringResponse> stop(http::StringRequest& request,
                                                  RouteContext context) {
    auto claims = claimsOf(request, context);
    if (!claims) co_return std::move(claims.error());
    auto order = stopOrderOf(*claims, context.settings.hostApiSecret);
    if (!order) {
        LOG_WARN("refused a stop:", order.error().message);
        co_return refusal(request, order.error().status, order.error().message);
    }
    // This only asks the recordings to finish, so it can run here without the worker pool, and the
    // reply goes out before the files are ready. A meeting with no recording is answered with ok
    // as well.
    const int stopped = context.recordings.stop(order->meetId);
    LOG("stop of meet", order->meetId, ":", stopped, "recording(s) finishing");
    co_return statusReply(request, bhttp::status::ok, "ok", "");
}

}  // namespace

void mountRoutes(http::Router& router, const RouteContext& context) {
    // Each handler keeps its own copy of the context, so the caller's object need not outlive this
    // call. The Recordings object it refers to must live as long as the router can run these
    // handlers.
    router.handle("/start", http::makeSimpleHandler(kBodyLimit, [context](auto& request, auto&) {
                      return start(request, context);
                  }));
    router.handle("/stop", http::makeSimpleHandler(kBodyLimit, [context](auto& request, auto&) {
                      return stop(request, context);
                  }));
}

}  // namespace recorder
