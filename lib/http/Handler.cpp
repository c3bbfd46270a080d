/*
 * Adapts plain functions to the Handler interface in three ways: with the whole body read and a
 * response returned, with the connection handed over, or with the bare exchange. The first two
 * take a byte limit and answer 413 when the body exceeds it. Factory functions wrap a callable in
 * the matching class and return it as a shared handler.
 */
#include "lib/http/Handler.hpp"

namespace http {

asio::awaitable<void> SimpleHandler::serve(Exchange& exchange) {
    auto body = co_await exchange.readBody(bodyLimit_);
    if (!body) {
        if (body.error() == bhttp::error::body_limit)
            co_await exchange.respondText(bhttp::status::payload_too_large,
                                          "413 Request Entity Too Large");
        co_return;  // a broken stream is closed by the server
    }
    StringRequest request(exchange.request());
    request.body() = std::move(*body);
    StringResponse response = co_await handle(request, exchange);
    // A handler that set Content-Length itself or chose chunked encoding keeps its framing;
    // otherwise the length is derived from the body.
    if (response.find(bhttp::field::content_length) == response.end() && !response.chunked())
        response.prepare_payload();
    co_await exchange.write(response);
}

namespace {

class FunctionSimpleHandler final : public SimpleHandler {
  public:
    FunctionSimpleHandler(std::size_t limit, SimpleFunction function)
        : SimpleHandler(limit), function_(std::move(function)) {}

  protected:
    asio::awaitable<StringResponse> handle(StringRequest& request, Exchange& exchange) override {
        co_return co_await function_(request, exchange);
    }

  private:
    SimpleFunction function_;
};

class TakeOverHandler final : public Handler {
  public:
    TakeOverHandler(std::size_t limit, TakeOverFunction function)
        : limit_(limit), function_(std::move(function)) {}
    asio::awaitable<void> serve(Exchange& exchange) override {
        auto connection = co_await exchange.takeOver(limit_);
        if (!connection) {
            // Only an oversized body gets an answer here; after another error the coroutine just
            // ends.
            if (connection.error() == bhttp::error::body_limit)
                co_await exchange.respondText(bhttp::status::payload_too_large,
                                              "413 Request Entity Too Large");
            co_return;
        }
        // The function now owns the connection, and the exchange is not used again.
        co_await function_(std::move(*connection));
    }

  private:
    std::size_t limit_;
    TakeOverFunction function_;
};

class FunctionHandler final : public Handler {
  public:
    explicit FunctionHandler(ServeFunction function) : function_(std::move(function)) {}
    asio::awaitable<void> serve(Exchange& exchange) override { co_await function_(exchange); }

  private:
    ServeFunction function_;
};

}  // namespace

HandlerPtr makeSimpleHandler(std::size_t bodyLimit, SimpleFunction function) {
    return std::make_shared<FunctionSimpleHandler>(bodyLimit, std::move(function));
}

HandlerPtr makeTakeOverHandler(std::size_t bodyLimit, TakeOverFunction function) {
    return std::make_shared<TakeOverHandler>(bodyLimit, std::move(function));
}

HandlerPtr makeHandler(ServeFunction function) {
    return std::make_shared<FunctionHandler>(std::move(function));
}

HandlerPtr makeTextHandler(bhttp::status status, std::string body) {
    // Both values are captured by copy because the handler outlives this call. The body is not
    // moved out, so each request gets the same text.
    return makeHandler([status, body](Exchange& exchange) -> asio::awaitable<void> {
        co_await exchange.respondText(status, body);
    });
}

StringResponse textResponse(const StringRequest& request, bhttp::status status, std::string body) {
    StringResponse response(status, request.version());
    response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::move(body);
    // Has to follow the body assignment, as Content-Length is computed from it: "hello" gives 5.
    // SimpleHandler::serve then finds the header and leaves the response as it is.
    response.prepare_payload();
    return response;
}

}  // namespace http
