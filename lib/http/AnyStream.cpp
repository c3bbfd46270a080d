#include "lib/http/AnyStream.hpp"

#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace http {

void teardown(beast::role_type role, AnyStream& stream, beast::error_code& ec) {
    std::visit([&](auto& s) { beast::teardown(role, s, ec); }, stream.variant());
}

}  // namespace http
