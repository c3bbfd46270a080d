#pragma once
// The standard CORS headers of the API and upload handlers.
#include <string_view>

#include "lib/http/Exchange.hpp"
#include "lib/http/Handler.hpp"

namespace webserver {

inline constexpr std::string_view kAllowOrigin = "*";
// The space before the second comma is what browsers have always been sent.
inline constexpr std::string_view kAllowMethods = "POST, GET, OPTIONS, PUT, DELETE , FETCH";
inline constexpr std::string_view kAllowHeaders = "*";

// Sets the three standard CORS headers on `response`, replacing earlier values.
// The request is not consulted; it is part of the signature handlers call with.
void SetupCORS(http::ResponseHeader& response, const http::RequestHeader& request);

// Makes every response written through `exchange` carry the standard headers.
void SetupCORS(http::Exchange& exchange);

// Wraps a handler so that every one of its responses carries the standard headers.
http::HandlerPtr WithCORS(http::HandlerPtr inner);

}  // namespace webserver
