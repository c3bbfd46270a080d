/*
 * Weighs a request's conditional headers against the content's modification time and entity tag,
 * and turns a Range header into byte spans. Each conditional header has a helper that answers with
 * a Cond: none when the header takes no part, yes when its condition holds, no when it does not.
 * checkPreconditions asks the helpers in a fixed order and passes on the Range text if it still
 * applies. parseRanges is a separate step because it needs the content size.
 */
#include "lib/http/Conditional.hpp"

#include <charconv>

#include "lib/http/Ows.hpp"

namespace http {

namespace {

// The whole text must be one number: the end check turns away "12x", a sign is not accepted for an
// unsigned type, and a value beyond 64 bits comes back as an error.
bool parseNumber(std::string_view text, std::uint64_t& value) {
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// One entity tag at the start of `text`: W/"..." or "...". Returns "" when none.
std::string_view scanEtag(std::string_view text, std::string_view& rest) {
    text = trimOws(text);
    size_t start = 0;
    if (text.starts_with("W/")) start = 2;
    if (text.size() - start < 2 || text[start] != '"') return {};
    for (size_t i = start + 1; i < text.size(); ++i) {
        unsigned char c = text[i];
        // Any byte may stand in a tag except controls, the space, the quote and DEL.
        if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
        if (c == '"') {
            rest = text.substr(i + 1);
            // The tag keeps its quotes and any W/, so even the tag "" is two characters long and
            // an empty result can only mean failure. For W/"a", "b" the result is W/"a" and rest
            // starts at the comma.
            return text.substr(0, i + 1);
        }
        return {};
    }
    return {};
}

// A weak tag starts with W, not with a quote, so it does not match even itself.
bool strongMatch(std::string_view a, std::string_view b) {
    return a == b && !a.empty() && a.front() == '"';
}

// The W/ mark is ignored on both sides: W/"a" matches "a".
bool weakMatch(std::string_view a, std::string_view b) {
    if (a.starts_with("W/")) a.remove_prefix(2);
    if (b.starts_with("W/")) b.remove_prefix(2);
    return a == b;
}

enum class Cond { none, yes, no };

std::string_view field(const RequestHeader& request, bhttp::field name) {
    auto it = request.find(name);
    return it == request.end() ? std::string_view() : std::string_view(it->value());
}

Cond ifMatch(const RequestHeader& request, std::string_view etag) {
    std::string_view header = field(request, bhttp::field::if_match);
    if (header.empty()) return Cond::none;
    for (;;) {
        header = trimOws(header);
        if (header.empty()) break;
        if (header.front() == ',') {
            header.remove_prefix(1);
            continue;
        }
        // The star accepts whatever the content is, even when it carries no entity tag.
        if (header.front() == '*') return Cond::yes;
        std::string_view rest;
        auto tag = scanEtag(header, rest);
        // A malformed entry ends the scan. Tags before it have been compared already, so the
        // answer is no.
        if (tag.empty()) break;
        if (strongMatch(tag, etag)) return Cond::yes;
        header = rest;
    }
    return Cond::no;
}

// Holds when the content is no newer than the given date. An unknown modification time or an
// unreadable date leaves the header out of the decision.
Cond ifUnmodifiedSince(const RequestHeader& request, std::optional<SysSeconds> modified) {
    std::string_view header = field(request, bhttp::field::if_unmodified_since);
    if (header.empty() || !modified) return Cond::none;
    auto when = parseHttpDate(header);
    if (!when) return Cond::none;
    return *modified <= *when ? Cond::yes : Cond::no;
}

// The answer is reversed compared with ifMatch: a matching tag gives no, since the client already
// has this content. A malformed list without an earlier match gives yes, and the request goes on.
Cond ifNoneMatch(const RequestHeader& request, std::string_view etag) {
    std::string_view header = field(request, bhttp::field::if_none_match);
    if (header.empty()) return Cond::none;
    for (;;) {
        header = trimOws(header);
        if (header.empty()) break;
        if (header.front() == ',') {
            header.remove_prefix(1);
            continue;
        }
        if (header.front() == '*') return Cond::no;
        std::string_view rest;
        auto tag = scanEtag(header, rest);
        if (tag.empty()) break;
        if (!etag.empty() && weakMatch(tag, etag)) return Cond::no;
        header = rest;
    }
    return Cond::yes;
}

bool isGetOrHead(const RequestHeader& request) {
    return request.method() == bhttp::verb::get || request.method() == bhttp::verb::head;
}

Cond ifModifiedSince(const RequestHeader& request, std::optional<SysSeconds> modified) {
    if (!isGetOrHead(request)) return Cond::none;
    std::string_view header = field(request, bhttp::field::if_modified_since);
    if (header.empty() || !modified) return Cond::none;
    auto when = parseHttpDate(header);
    if (!when) return Cond::none;
    return *modified <= *when ? Cond::no : Cond::yes;
}

// The header holds either one entity tag or one date. Parts of different versions must not be
// joined, so the tag needs a strong match and the date must be equal, not just later. An unknown
// time or an unreadable date gives no, which drops the range.
Cond ifRange(const RequestHeader& request, std::optional<SysSeconds> modified,
             std::string_view etag) {
    if (!isGetOrHead(request)) return Cond::none;
    std::string_view header = field(request, bhttp::field::if_range);
    if (header.empty()) return Cond::none;
    std::string_view rest;
    auto tag = scanEtag(header, rest);
    if (!tag.empty()) return strongMatch(tag, etag) ? Cond::yes : Cond::no;
    if (!modified) return Cond::no;
    auto when = parseHttpDate(header);
    return when && *when == *modified ? Cond::yes : Cond::no;
}

}  // namespace

// The end position is inclusive: start 0 and length 100 of 1000 give "bytes 0-99/1000". The length
// must be at least 1, or the subtraction goes wrong; parseRanges returns no shorter range.
std::string ByteRange::contentRange(std::uint64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
}

// Ranges come back in the order asked for, neither sorted nor merged. With size 1000,
// "bytes=0-99,-200,2000-" gives start 0 length 100 and start 800 length 200; the third lies past
// the end and is dropped. A syntax error in an examined part rejects the whole header.
std::expected<std::vector<ByteRange>, RangeError> parseRanges(std::string_view header,
                                                              std::uint64_t size) {
    std::vector<ByteRange> ranges;
    if (header.empty()) return ranges;
    constexpr std::string_view kPrefix = "bytes=";
    if (!header.starts_with(kPrefix)) return std::unexpected(RangeError::invalid);
    header.remove_prefix(kPrefix.size());
    bool noOverlap = false;
    for (bool more = true; more;) {
        auto comma = header.find(',');
        std::string_view spec = trimOws(header.substr(0, comma));
        more = comma != std::string_view::npos;
        header = more ? header.substr(comma + 1) : std::string_view();
        if (!spec.empty()) {
            auto dash = spec.find('-');
            if (dash == std::string_view::npos) return std::unexpected(RangeError::invalid);
            std::string_view first = trimOws(spec.substr(0, dash));
            std::string_view last = trimOws(spec.substr(dash + 1));
            ByteRange range;
            std::uint64_t value = 0;
            if (first.empty()) {
                // Suffix range: the last N bytes.
                if (!parseNumber(last, value)) return std::unexpected(RangeError::invalid);
                if (value == 0 || size == 0) {
                    noOverlap = true;
                } else {
                    // Asking for more than there is means all of it: the last 5000 bytes of 1000
                    // start at 0.
                    if (value > size) value = size;
                    range.start = size - value;
                    range.length = value;
                    ranges.push_back(range);
                }
            } else {
                if (!parseNumber(first, value)) return std::unexpected(RangeError::invalid);
                if (value >= size) {
                    noOverlap = true;
                } else {
                    range.start = value;
                    if (last.empty()) {
                        range.length = size - range.start;
                    } else {
                        if (!parseNumber(last, value) || range.start > value)
                            return std::unexpected(RangeError::invalid);
                        // Capping first also keeps the + 1 below from overflowing when the given
                        // end is the largest 64-bit value.
                        if (value >= size) value = size - 1;
                        range.length = value - range.start + 1;
                    }
                    ranges.push_back(range);
                }
            }
        }
    }
    // Ranges past the end are an error only when no other range was usable. A list of nothing but
    // commas gives an empty result instead.
    if (noOverlap && ranges.empty()) return std::unexpected(RangeError::noOverlap);
    return ranges;
}

Precondition checkPreconditions(const RequestHeader& request, std::optional<SysSeconds> modified,
                                std::string_view etag) {
    Precondition result;
    Cond match = ifMatch(request, etag);
    // The date is consulted only without an If-Match header, as the entity tag is the more exact
    // test.
    if (match == Cond::none) match = ifUnmodifiedSince(request, modified);
    if (match == Cond::no) {
        result.outcome = Precondition::Outcome::failed;
        return result;
    }
    switch (ifNoneMatch(request, etag)) {
        case Cond::no:
            // A client reading the content can use its own copy; for other methods the match means
            // that the request must not be carried out.
            result.outcome = isGetOrHead(request) ? Precondition::Outcome::notModified
                                                  : Precondition::Outcome::failed;
            return result;
        case Cond::none:
            // Reached only without If-None-Match, which takes precedence over the date.
            if (ifModifiedSince(request, modified) == Cond::no) {
                result.outcome = Precondition::Outcome::notModified;
                return result;
            }
            break;
        case Cond::yes:
            break;
    }
    result.range = std::string(field(request, bhttp::field::range));
    // Only a definite no cancels the range; without an If-Range header it stays in force.
    if (!result.range.empty() && ifRange(request, modified, etag) == Cond::no) result.range.clear();
    return result;
}

}  // namespace http
