/*
 * Reads a GetMeetInfo request body in one forward pass and refuses everything but the one accepted
 * shape. ScanMeetInfoEnvelope builds a scanner over the body, and envelope() drives the small
 * readers, which share the text and a position that only moves forward. Type and Secret come back
 * as views into the caller's body, not copies, so the body must outlive the result.
 */
#include "pkg/webserver/ApiMeetInfoScanner.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <system_error>

namespace webserver {

namespace {

// The strict reader behind ScanMeetInfoEnvelope: every method gives up
// (nothing, false) at the first byte outside the accepted shape.
class MeetInfoScanner {
  public:
    explicit MeetInfoScanner(std::string_view text) : text_(text) {}

    // Keys may come in any order. A repeated key fails its !seen test and falls to the last
    // branch, so it is refused like an unknown one.
    std::optional<ScannedMeetInfo> envelope() {
        if (!take('{')) return std::nullopt;
        ScannedMeetInfo scanned;
        bool seenType = false, seenSecret = false, seenData = false;
        // The body runs before the comma is tested, so an empty object is refused, and so is a
        // trailing comma, since a key must follow each one.
        do {
            const auto key = plainString();
            if (!key || !take(':')) return std::nullopt;
            if (*key == "Type" && !seenType) {
                seenType = true;
                const auto value = plainString();
                if (!value) return std::nullopt;
                scanned.Type = *value;
            } else if (*key == "Secret" && !seenSecret) {
                seenSecret = true;
                const auto value = plainString();
                if (!value) return std::nullopt;
                scanned.Secret = *value;
            } else if (*key == "Data" && !seenData) {
                seenData = true;
                if (!take('{')) return std::nullopt;
                const auto idKey = plainString();
                // An empty optional is unequal to "ID", so this test covers a failed read of the
                // key too.
                if (idKey != "ID" || !take(':')) return std::nullopt;
                const auto id = integer();
                if (!id || !take('}')) return std::nullopt;
                scanned.ID = *id;
            } else {
                return std::nullopt;
            }
        } while (take(','));
        // What follows the value is not read, as by the general reader.
        if (!take('}') || !seenType || !seenData) return std::nullopt;
        return scanned;
    }

  private:
    void skipSpace() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }

    // On a mismatch only white space has been consumed, which lets envelope() try ',' and then '}'
    // at the same place.
    bool take(char c) {
        skipSpace();
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }

    // A string of printable ASCII without escapes, which is its own value.
    std::optional<std::string_view> plainString() {
        if (!take('"')) return std::nullopt;
        const std::size_t start = at_;
        for (; at_ < text_.size(); ++at_) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            // The length is worked out before the position steps past the closing quote: start 1
            // and quote at 5 give 4 characters.
            if (c == '"') return text_.substr(start, at_++ - start);
            if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
        }
        return std::nullopt;
    }

    // A JSON integer (no fraction, no exponent) in the range of int32.
    std::optional<int32_t> integer() {
        skipSpace();
        const std::size_t start = at_;
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        const std::size_t digits = at_;
        if (at_ < text_.size() && text_[at_] == '0') {
            ++at_;
        } else {
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        }
        const std::size_t count = at_ - digits;
        // Zero digits means a lone '-' or no number. Ten digits are enough for 2147483647 and
        // cannot overflow int64; 9999999999 passes here and is refused by the range check below.
        if (count == 0 || count > 10) return std::nullopt;
        // A digit after a leading zero, a fraction or an exponent: not this shape.
        if (at_ < text_.size() && ((text_[at_] >= '0' && text_[at_] <= '9') || text_[at_] == '.' ||
                                   text_[at_] == 'e' || text_[at_] == 'E'))
            return std::nullopt;
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(text_.data() + start, text_.data() + at_, value);
        if (error != std::errc() || end != text_.data() + at_) return std::nullopt;
        if (value < std::numeric_limits<int32_t>::min() ||
            value > std::numeric_limits<int32_t>::max())
            return std::nullopt;
        return static_cast<int32_t>(value);
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<ScannedMeetInfo> ScanMeetInfoEnvelope(std::string_view body) {
    return MeetInfoScanner(body).envelope();
}

}  // namespace webserver
