#pragma once
// Conditional requests (If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since, If-Range) and byte ranges for served content.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/Exchange.hpp"
#include "lib/http/HttpDate.hpp"

namespace http {

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::string contentRange(std::uint64_t size) const;  // "bytes a-b/size"
};

enum class RangeError { invalid, noOverlap };

// Parses a Range header against a content size. An empty header gives no ranges.
std::expected<std::vector<ByteRange>, RangeError> parseRanges(std::string_view header,
                                                              std::uint64_t size);

// What the preconditions decide before content is sent.
struct Precondition {
    enum class Outcome { proceed, notModified, failed } outcome = Outcome::proceed;
    std::string range;  // the Range header still in force (If-Range may cancel it)
};

// `modified` is the content's modification time (seconds; epoch when unknown),
// `etag` the entity tag the response carries ("" for none).
Precondition checkPreconditions(const RequestHeader& request, std::optional<SysSeconds> modified,
                                std::string_view etag);

}  // namespace http
