#include "pkg/webserver/Api.hpp"

#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/webserver/Cors.hpp"
#include "pkg/webserver/RequestWorkers.hpp"

namespace webserver {

namespace {

namespace asio = boost::asio;

// Runs HandleApiRequest on the API workers and resumes the caller on its own
// executor. Deliberately not a coroutine and handed only a pointer (the
// envelope lives in the awaiting frame until it resumes): GCC 12 destroys
// objects passed by value into a coroutine, or made as temporaries in a
// co_await expression, twice.
asio::awaitable<ApiAnswer> handleOnWorkers(ApiReqModel* envelope) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(ApiAnswer)>(
        [envelope](auto handler) {
            asio::post(RequestWorkers(), [envelope, handler = std::move(handler)]() mutable {
                ApiAnswer answer = HandleApiRequest(*envelope);
                auto home = asio::get_associated_executor(handler);
                asio::post(home,
                           [handler = std::move(handler), answer = std::move(answer)]() mutable {
                               std::move(handler)(std::move(answer));
                           });
            });
        },
        asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> API(http::Exchange& exchange) {
    SetupCORS(exchange);
    if (exchange.method() == http::bhttp::verb::options) {
        http::StringResponse empty{http::bhttp::status::ok, exchange.request().version()};
        empty.prepare_payload();
        co_await exchange.write(empty);
        co_return;
    }

    ApiAnswer answer;
    auto body = co_await exchange.readBody(kApiBodyLimit);
    if (!body) {
        // A broken stream is closed by the server; an oversized body is a bad request.
        if (body.error() != http::bhttp::error::body_limit) co_return;
        answer.body = *WriteToResponse(ApiBadResponse::BadRequest());
    } else {
        // Reading the envelope is bounded work for this thread; what may wait
        // for the database or the store lock goes to the workers. The usual
        // GetMeetInfo body is read without building a JSON value first.
        if (auto scanned = AnswerBodyWithoutWaiting(*body)) {
            answer = std::move(*scanned);
        } else if (auto decoded = DecodeApiRequest(*body); !decoded) {
            answer.body = *WriteToResponse(ApiBadResponse::BadRequest());
        } else if (auto quick = AnswerWithoutWaiting(*decoded)) {
            answer = std::move(*quick);
        } else {
            ApiReqModel envelope = std::move(*decoded);
            envelope.RemoteAddress = exchange.remote().address().to_string();
            answer = co_await handleOnWorkers(&envelope);
        }
    }

    http::StringResponse response{static_cast<http::bhttp::status>(answer.status),
                                  exchange.request().version()};
    if (answer.plainText) {
        response.set(http::bhttp::field::content_type, "text/plain; charset=utf-8");
    } else if (!answer.body.empty()) {
        response.set(http::bhttp::field::content_type, "application/json");
    }
    response.body() = std::move(answer.body);
    response.prepare_payload();
    co_await exchange.write(response);
}

http::HandlerPtr ApiHandler() {
    return http::makeHandler(API);
}

}  // namespace webserver
