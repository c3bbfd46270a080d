/*
 * Wraps the handler that serves stored uploads, adding response headers that limit what a browser
 * does with them. The headers are put on the exchange first and the wrapped handler then answers;
 * displaysInline decides by the extension alone whether a file is shown or downloaded.
 */
#include "pkg/upload/Serving.hpp"

#include <algorithm>
#include <array>

#include "lib/http/Url.hpp"
#include "pkg/upload/Names.hpp"

namespace upload {

bool displaysInline(std::string_view path) {
    // Folders are not served here; a file asked for with a "/" after it is
    // only redirected.
    if (path.empty() || path.back() == '/') return true;
    const std::size_t slash = path.rfind('/');
    // Only the last component counts, in lower case: "/upload/a.b/PHOTO.PNG" gives ".png". A name
    // without a dot gives "", which is not in the list, so the file is downloaded.
    const std::string ext =
        lowerCase(fileExtension(slash == std::string_view::npos ? path : path.substr(slash + 1)));
    static constexpr std::array<std::string_view, 16> kInline = {
        ".png",  ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".pdf", ".mp4",
        ".webm", ".ogg", ".ogv",  ".mp3", ".wav",  ".m4a", ".oga", ".mov"};
    return std::find(kInline.begin(), kInline.end(), ext) != kInline.end();
}

http::HandlerPtr WithSafeServing(http::HandlerPtr files) {
    return http::makeHandler(
        [files = std::move(files)](http::Exchange& exchange) -> boost::asio::awaitable<void> {
            // These calls have to come before serve, which produces the response that carries the
            // headers.
            exchange.decorateFixed("X-Content-Type-Options", "nosniff");
            exchange.decorateFixed("Content-Security-Policy", "sandbox");
            if (!displaysInline(http::cleanRoutePath(exchange.path())))
                exchange.decorateFixed("Content-Disposition", "attachment");
            co_await files->serve(exchange);
        });
}

}  // namespace upload
