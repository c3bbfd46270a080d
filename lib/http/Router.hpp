#pragma once
// Exact and prefix patterns. A pattern ending in "/" matches every path below
// it; any other pattern matches only that exact path. The longest matching
// pattern wins, and "/" (when registered) catches everything else. Patterns are
// matched against the decoded, cleaned request path.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/http/Handler.hpp"

namespace http {

class Router {
  public:
    // Registers (or replaces) the handler of a pattern. Patterns start with "/".
    void handle(std::string pattern, HandlerPtr handler);

    struct Match {
        Handler* handler = nullptr;
        std::string_view pattern;
    };
    // The handler for a decoded request path; {nullptr, ""} when nothing matches.
    Match match(std::string_view path) const;

    bool empty() const { return exact_.empty() && prefixes_.empty(); }

  private:
    std::map<std::string, HandlerPtr, std::less<>> exact_;
    std::map<std::string, HandlerPtr, std::less<>> prefixes_;
};

}  // namespace http
