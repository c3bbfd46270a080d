#include "pkg/desktopStream/ViewerPaths.hpp"

#include <array>

#include <boost/beast/core/string.hpp>

#include "lib/http/Exchange.hpp"
#include "lib/http/Url.hpp"

namespace desktopStream {

namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kViewer = "/wstream/";
// The service's room calls (a service may route names without regard to case).
constexpr std::array<std::string_view, 2> kRoomCalls = {"create", "deleteroom"};
// WebRTC playback offers; the query names the stream.
constexpr std::array<std::string_view, 2> kPlayback = {"/srsapi/rtc/v1/play/",
                                                       "/srsapi/rtc/v1/whep/"};

std::string_view firstSegment(std::string_view path) {
    return path.substr(0, path.find('/'));
}

bool isRoomCall(std::string_view segment) {
    for (auto call : kRoomCalls)
        if (boost::beast::iequals(segment, call)) return true;
    return false;
}

}  // namespace

bool viewerMayFetch(bhttp::verb method, std::string_view path) {
    if (path.starts_with(kViewer)) {
        if (method != bhttp::verb::get && method != bhttp::verb::head) return false;
        return !isRoomCall(firstSegment(path.substr(kViewer.size())));
    }
    if (method != bhttp::verb::post) return false;
    for (auto playback : kPlayback)
        if (path == playback) return true;
    return false;
}

http::HandlerPtr OnlyViewerPaths(http::HandlerPtr proxy) {
    return http::makeHandler(
        [proxy = std::move(proxy)](http::Exchange& exchange) -> boost::asio::awaitable<void> {
            std::string path = http::cleanRoutePath(exchange.path());
            if (!viewerMayFetch(exchange.method(), path)) {
                co_await exchange.respondText(bhttp::status::not_found, "404 Not Found");
                co_return;
            }
            // The service gets the path that was judged, not another spelling of it.
            std::string raw = http::escapePath(path);
            exchange.setPath(std::move(path), std::move(raw));
            co_await proxy->serve(exchange);
        });
}

}  // namespace desktopStream
