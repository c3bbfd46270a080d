#pragma once
// The shared steps of the upload endpoints: CORS and OPTIONS, reading the
// form with the endpoint's limits, form values with the query string first,
// and the replies.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/http/Exchange.hpp"
#include "lib/http/MultipartForm.hpp"

namespace upload {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// Adds the CORS headers; true when the request was OPTIONS and has been answered.
asio::awaitable<bool> answerPreflight(http::Exchange& exchange);

// The byte limit of a setting in mebibytes, computed as a 32-bit signed
// shift: a setting of 2048 or more wraps and refuses every file.
int64_t mebibytes(int32_t setting);

// Reads the form; at most `maxFileBytes` per file part (negative: none may
// have a byte).
asio::awaitable<std::expected<http::Form, http::FormFailure>> readForm(http::Exchange& exchange,
                                                                       int64_t maxFileBytes);

// A value given in the query string wins over a form field of the same name.
std::string formValue(const http::Exchange& exchange, const http::Form& form,
                      const std::string& name);

// Every refusal of the upload endpoints but a form that is no proper form.
inline constexpr auto kServerError = bhttp::status::internal_server_error;

// A refused request: the status and the word of its reply.
struct Refusal {
    bhttp::status status = bhttp::status::internal_server_error;
    std::string word;
};

// How a form that could not be read is answered: a file over the limit with
// 500 "maxsize", a part that could not be stored with 500 "internal", a
// body that is no proper form with 400 and what was wrong with it.
Refusal refusalOf(const http::FormFailure& failure);

// The platform's error reply: status, text/plain, the word and a line feed.
// (GCC 12 destroys temporaries of a co_await expression twice: the replies
// take views, and callers pass names or literals, never built strings.)
asio::awaitable<void> replyError(http::Exchange& exchange, bhttp::status status,
                                 std::string_view word);
asio::awaitable<void> replyText(http::Exchange& exchange, std::string_view text);
asio::awaitable<void> replyJson(http::Exchange& exchange, std::string_view json);

}  // namespace upload
