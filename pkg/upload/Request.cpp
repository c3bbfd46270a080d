/*
 * Holds the steps the upload handlers share: answering OPTIONS, reading the form within its
 * limits, looking up values and writing replies. A form that cannot be read comes back as a
 * FormFailure, which refusalOf turns into the status and word that replyError sends. Nothing is
 * kept between requests.
 */
#include "pkg/upload/Request.hpp"

#include "lib/http/Query.hpp"
#include "pkg/upload/Layout.hpp"
#include "pkg/webserver/Cors.hpp"

namespace upload {

namespace {

// Room for the text fields and the framing beside the file.
constexpr int64_t kFormOverhead = 1 << 20;

}  // namespace

// The CORS headers are set before the method is looked at, so that ordinary requests get them too.
// On true a response has been written, and the caller must return without writing another.
asio::awaitable<bool> answerPreflight(http::Exchange& exchange) {
    webserver::SetupCORS(exchange);
    if (exchange.method() != bhttp::verb::options) co_return false;
    http::StringResponse response(bhttp::status::ok, exchange.request().version());
    response.content_length(0);
    co_await exchange.write(response);
    co_return true;
}

int64_t mebibytes(int32_t setting) {
    // Shifts as unsigned, where overflow wraps, and reads the result as signed: 50 gives 52428800,
    // 2048 gives -2147483648 and 4096 gives 0.
    return static_cast<int32_t>(static_cast<uint32_t>(setting) << 20);
}

asio::awaitable<std::expected<http::Form, http::FormFailure>> readForm(http::Exchange& exchange,
                                                                       int64_t maxFileBytes) {
    // The folder must exist before the form reader spills file parts into it.
    if (auto made = makeDir(spillDir()); !made)
        co_return std::unexpected(http::FormFailure{http::FormErrc::storage, made.error()});
    http::FormLimits limits;
    limits.parts.maxParts = 64;
    limits.parts.maxHeaderBytes = 16 * 1024;
    // A negative limit becomes 0 before the cast, which would otherwise make it a huge unsigned
    // number.
    limits.maxFileBytes = static_cast<uint64_t>(std::max<int64_t>(maxFileBytes, 0));
    // Bounds the whole body, not each part: with a file limit of 50 MiB, all parts and their
    // framing share 51 MiB.
    limits.maxBodyBytes = limits.maxFileBytes + kFormOverhead;
    const std::filesystem::path spill = spillDir();
    auto form = co_await http::readMultipartForm(exchange, limits, spill);
    co_return form;
}

std::string formValue(const http::Exchange& exchange, const http::Form& form,
                      const std::string& name) {
    if (exchange.hasQuery())
        if (auto value = http::queryValue(exchange.rawQuery(), name)) return *value;
    // A name found in neither place gives "", the same as an empty field, so callers have to judge
    // the value itself; parseMeetId, for one, refuses "".
    return form.value(name).value_or("");
}

Refusal refusalOf(const http::FormFailure& failure) {
    switch (failure.code) {
        case http::FormErrc::tooLarge:
            return {bhttp::status::internal_server_error, "maxsize"};
        case http::FormErrc::storage:
            return {bhttp::status::internal_server_error, "internal"};
        default:
            return {bhttp::status::bad_request, failure.text};
    }
}

asio::awaitable<void> replyError(http::Exchange& exchange, bhttp::status status,
                                 std::string_view word) {
    std::string body(word);
    body += '\n';
    co_await exchange.respondText(status, std::move(body));
}

asio::awaitable<void> replyText(http::Exchange& exchange, std::string_view text) {
    std::string body(text);
    co_await exchange.respondText(bhttp::status::ok, std::move(body));
}

asio::awaitable<void> replyJson(http::Exchange& exchange, std::string_view json) {
    http::StringResponse response(bhttp::status::ok, exchange.request().version());
    response.set(bhttp::field::content_type, "application/json");
    response.body() = std::string(json);
    // Sets the Content-Length from the body, so it has to come after the body is filled.
    response.prepare_payload();
    co_await exchange.write(response);
}

}  // namespace upload
