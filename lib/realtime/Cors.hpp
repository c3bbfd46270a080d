#pragma once
// The CORS wrapper of the HTTP-streaming and emulation endpoints: the
// request's origin is allowed with credentials, and the headers a preflight
// asks for are allowed as asked.
#include <boost/beast/http/field.hpp>

namespace realtime {

template <class RequestFields, class ResponseFields>
void ApplyCors(const RequestFields& request, ResponseFields& response) {
    response.set("Access-Control-Allow-Origin", request["origin"]);
    const auto headers = request["Access-Control-Request-Headers"];
    if (!headers.empty() && headers != "null")
        response.set("Access-Control-Allow-Headers", headers);
    response.set("Access-Control-Allow-Credentials", "true");
}

}  // namespace realtime
