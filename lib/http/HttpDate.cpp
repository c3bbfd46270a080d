/*
 * Turns seconds since the epoch into HTTP date text and back, and caches the current Date value
 * per thread. Both directions work in UTC through gmtime_r and timegm, so the process time zone
 * never shifts a result. currentHttpDate calls formatHttpDate only when the second has changed.
 */
#include "lib/http/HttpDate.hpp"

#include <ctime>
#include <mutex>

namespace http {

std::string formatHttpDate(SysSeconds time) {
    std::time_t t = time.time_since_epoch().count();
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

std::optional<SysSeconds> parseHttpDate(std::string_view text) {
    std::string value(text);
    static constexpr const char* kFormats[] = {
        "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
        "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
        "%a %b %e %H:%M:%S %Y",       // asctime
    };
    for (const char* format : kFormats) {
        std::tm tm{};
        const char* end = strptime(value.c_str(), format, &tm);
        // The whole text must match: a valid date followed by one extra space leaves end on that
        // space, and the next format is tried.
        if (end == nullptr || *end != '\0') continue;
        std::time_t t = timegm(&tm);
        if (t == static_cast<std::time_t>(-1)) continue;
        return SysSeconds(std::chrono::seconds(t));
    }
    return std::nullopt;
}

const std::string& currentHttpDate() {
    // Per thread: every response asks, and a shared cache would need a lock.
    static thread_local std::time_t cachedSecond = 0;
    static thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        cachedSecond = now;
        cached = formatHttpDate(SysSeconds(std::chrono::seconds(now)));
    }
    return cached;
}

}  // namespace http
