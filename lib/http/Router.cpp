#include "lib/http/Router.hpp"

#include <stdexcept>

#include "lib/http/Url.hpp"

namespace http {

void Router::handle(std::string pattern, HandlerPtr handler) {
    if (pattern.empty() || pattern.front() != '/' || !handler)
        throw std::invalid_argument("route pattern must start with '/': " + pattern);
    if (pattern.back() == '/')
        prefixes_[std::move(pattern)] = std::move(handler);
    else
        exact_[std::move(pattern)] = std::move(handler);
}

Router::Match Router::match(std::string_view rawPath) const {
    const std::string path = cleanRoutePath(rawPath);
    const std::string_view view = path;
    // An exact pattern equals the whole path, so nothing can match longer.
    if (auto exact = exact_.find(view); exact != exact_.end())
        return {exact->second.get(), exact->first};
    Match best;
    // The table holds a few dozen patterns: a scan is cheaper than anything clever.
    for (const auto& [pattern, handler] : prefixes_) {
        if (pattern.size() <= best.pattern.size()) continue;
        if (view.starts_with(pattern)) best = {handler.get(), pattern};
    }
    return best;
}

}  // namespace http
