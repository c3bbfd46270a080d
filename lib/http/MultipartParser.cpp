/*
 * Splits a multipart/form-data body into parts as its bytes arrive, without holding a large part
 * whole. formBoundary supplies the boundary for the constructor; feed() then appends bytes to one
 * buffer and runs step() until it needs more. The states go from preamble to afterDelimiter, then
 * through headers and content back to afterDelimiter for each part, until a closing boundary leads
 * to done. The sink gets beginPart, then partData zero or more times, then endPart. The first
 * failure is kept and ends the parse, and finish() must follow the last feed() to detect a cut-off
 * body.
 */
#include "lib/http/MultipartParser.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <vector>

#include <boost/beast/core/string.hpp>

#include "lib/http/Ows.hpp"
#include "lib/http/Url.hpp"

namespace http {

namespace {

constexpr std::size_t kMaxBoundary = 200;
constexpr std::size_t kMaxPadding = 256;

FormFailure malformed(std::string text) {
    return {FormErrc::malformed, "multipart: " + std::move(text)};
}

// "value" or "quoted \"value\"" at the start of `text`; the rest after it.
std::optional<std::string> paramValue(std::string_view& text) {
    std::string value;
    if (!text.empty() && text.front() == '"') {
        std::size_t i = 1;
        for (; i < text.size() && text[i] != '"'; ++i) {
            // A backslash takes the next byte as it is, so an escaped quote doesn't end the value:
            // "a\"b" gives a"b.
            if (text[i] == '\\' && i + 1 < text.size()) ++i;
            value += text[i];
        }
        if (i >= text.size()) return std::nullopt;  // no closing quote
        text.remove_prefix(i + 1);
        return value;
    }
    const std::size_t end = std::min(text.find(';'), text.size());
    value = std::string(trimOws(text.substr(0, end)));
    text.remove_prefix(end);
    return value;
}

struct MediaType {
    std::string type;                                         // lower case
    std::vector<std::pair<std::string, std::string>> params;  // names in lower case
    const std::string* param(std::string_view name) const {
        for (const auto& [key, value] : params)
            if (key == name) return &value;
        return nullptr;
    }
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// `type; name=value; name="value"`, the way content types and dispositions read.
std::optional<MediaType> parseMediaType(std::string_view text) {
    MediaType media;
    const std::size_t semicolon = std::min(text.find(';'), text.size());
    media.type = lower(trimOws(text.substr(0, semicolon)));
    text.remove_prefix(semicolon);
    while (!text.empty()) {
        // Each round starts on a ';': the cut above leaves one in front, and the check at the end
        // of the loop lets nothing else through, so name="a"b is refused.
        text.remove_prefix(1);  // ';'
        text = trimOws(text);
        if (text.empty()) break;
        const std::size_t equals = text.find('=');
        const std::size_t next = text.find(';');
        // A ';' before the '=' means a parameter without a value. With no ';' left, next is npos,
        // larger than any position, so the last parameter passes.
        if (equals == std::string_view::npos || equals > next) return std::nullopt;
        std::string name = lower(trimOws(text.substr(0, equals)));
        text.remove_prefix(equals + 1);
        text = trimOws(text);
        auto value = paramValue(text);
        if (!value || name.empty()) return std::nullopt;
        media.params.emplace_back(std::move(name), std::move(*value));
        text = trimOws(text);
        if (!text.empty() && text.front() != ';') return std::nullopt;
    }
    return media;
}

// filename*=UTF-8''percent%20encoded
std::optional<std::string> extendedValue(const std::string& value) {
    // The language tag has to be empty: UTF-8''a passes, while UTF-8'en'a has no pair of adjacent
    // quotes and gives nothing.
    const std::size_t quote = value.find("''");
    if (quote == std::string::npos || !boost::beast::iequals(value.substr(0, quote), "utf-8"))
        return std::nullopt;
    auto decoded = percentDecode(std::string_view(value).substr(quote + 2));
    if (!decoded) return std::nullopt;
    return *decoded;
}

bool hasControl(std::string_view line) {
    return std::any_of(line.begin(), line.end(), [](char c) {
        // Goes through unsigned char, as bytes from 0x80 up would be negative where char is signed
        // and count as control bytes; UTF-8 names have to pass.
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
    });
}

}  // namespace

std::expected<std::string, FormFailure> formBoundary(std::string_view contentType) {
    auto media = parseMediaType(contentType);
    if (!media || media->type != "multipart/form-data")
        return std::unexpected(
            FormFailure{FormErrc::notMultipart, "request Content-Type isn't multipart/form-data"});
    const std::string* boundary = media->param("boundary");
    if (!boundary || boundary->empty() || boundary->size() > kMaxBoundary || hasControl(*boundary))
        return std::unexpected(
            FormFailure{FormErrc::notMultipart, "no multipart boundary param in Content-Type"});
    return *boundary;
}

// The block must hold no empty line, as line.front() needs a byte; headers() cuts it at the first
// blank line, which ensures that.
std::expected<PartHeader, FormFailure> parsePartHeader(std::string_view block) {
    std::vector<std::pair<std::string, std::string>> fields;
    while (!block.empty()) {
        const std::size_t end = std::min(block.find("\r\n"), block.size());
        std::string_view line = block.substr(0, end);
        block.remove_prefix(std::min(end + 2, block.size()));
        if (hasControl(line)) return std::unexpected(malformed("control byte in a part header"));
        // A folded line continues the field before it: form-data; followed by a line of a tab and
        // name="a" becomes form-data; name="a".
        if (line.front() == ' ' || line.front() == '\t') {
            if (fields.empty()) return std::unexpected(malformed("malformed part header"));
            fields.back().second += ' ';
            fields.back().second += trimOws(line);
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return std::unexpected(malformed("malformed part header"));
        fields.emplace_back(lower(trimOws(line.substr(0, colon))),
                            std::string(trimOws(line.substr(colon + 1))));
    }
    PartHeader header;
    for (const auto& [name, value] : fields) {
        if (name == "content-type") header.contentType = value;
        if (name != "content-disposition") continue;
        auto disposition = parseMediaType(value);
        if (!disposition) return std::unexpected(malformed("bad Content-Disposition"));
        // Leaves the name empty, which FormBuilder takes as a part to skip.
        if (disposition->type != "form-data") continue;
        if (const auto* field = disposition->param("name")) header.name = *field;
        if (const auto* file = disposition->param("filename"))
            header.fileName = *file;
        else if (const auto* extended = disposition->param("filename*"))
            header.fileName = extendedValue(*extended);
        // Checked again after decoding, since %0A in filename* is plain text to the line check
        // above and only turns into a control byte here.
        if (header.fileName && hasControl(*header.fileName))
            return std::unexpected(malformed("control byte in a file name"));
    }
    return header;
}

// The delimiter carries the line break before the boundary, so that break is never taken for
// content. A boundary of x gives five bytes: CR, LF, two dashes and x.
MultipartParser::MultipartParser(std::string_view boundary, const MultipartLimits& limits,
                                 PartSink& sink)
    : delimiter_("\r\n--" + std::string(boundary)), limits_(limits), sink_(sink) {
    // The first delimiter may open the body: it reads as one after a line break.
    buffer_ = "\r\n";
}

// Keeps the failure so that later calls to feed and finish return it again and the sink isn't
// called any more.
std::expected<void, FormFailure> MultipartParser::fail(FormFailure failure) {
    failed_ = failure;
    return std::unexpected(std::move(failure));
}

std::expected<void, FormFailure> MultipartParser::feed(std::string_view bytes) {
    if (failed_) return std::unexpected(*failed_);
    // Whatever follows the closing boundary is dropped without being stored.
    if (state_ == State::done) return {};
    buffer_.append(bytes);
    bool progress = true;
    // A step sets progress when it changes state, as the bytes left may already serve the next
    // one; a step that needs more input leaves it false and ends the loop.
    while (progress && state_ != State::done) {
        progress = false;
        if (auto failure = step(progress)) return fail(std::move(*failure));
    }
    return {};
}

std::expected<void, FormFailure> MultipartParser::finish() {
    if (failed_) return std::unexpected(*failed_);
    if (state_ != State::done)
        return fail({FormErrc::truncated, "multipart: the body ended before its closing boundary"});
    return {};
}

std::optional<FormFailure> MultipartParser::step(bool& progress) {
    switch (state_) {
        case State::preamble: {
            const std::size_t at = buffer_.find(delimiter_);
            if (at == std::string::npos) {
                // Keep what may be the start of a delimiter split across pieces.
                const std::size_t keep = std::min(buffer_.size(), delimiter_.size() - 1);
                buffer_.erase(0, buffer_.size() - keep);
                return std::nullopt;
            }
            buffer_.erase(0, at + delimiter_.size());
            state_ = State::afterDelimiter;
            progress = true;
            return std::nullopt;
        }
        case State::afterDelimiter:
            return afterDelimiter(progress);
        case State::headers:
            return headers(progress);
        case State::content:
            return content(progress);
        case State::done:
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<FormFailure> MultipartParser::afterDelimiter(bool& progress) {
    if (buffer_.size() < 2) return std::nullopt;
    if (buffer_.compare(0, 2, "--") == 0) {
        state_ = State::done;
        buffer_.clear();
        progress = true;
        return std::nullopt;
    }
    std::size_t i = 0;
    while (i < buffer_.size() && (buffer_[i] == ' ' || buffer_[i] == '\t')) ++i;
    // Tested before waiting for more, so that endless padding is refused rather than buffered.
    if (i > kMaxPadding) return malformed("no line break after a boundary");
    if (buffer_.size() < i + 2) return std::nullopt;
    if (buffer_.compare(i, 2, "\r\n") != 0) return malformed("no line break after a boundary");
    buffer_.erase(0, i + 2);
    // Counted once the boundary's line is complete: with a limit of 2 the third part fails here,
    // before its header is read.
    if (++parts_ > limits_.maxParts)
        return FormFailure{FormErrc::tooManyParts,
                           "multipart: more than " + std::to_string(limits_.maxParts) + " parts"};
    state_ = State::headers;
    progress = true;
    return std::nullopt;
}

std::optional<FormFailure> MultipartParser::headers(bool& progress) {
    std::size_t blockEnd;
    std::size_t skip;
    // Tested first, since a search for the blank line would run on into the part's content and
    // take it as header.
    if (buffer_.compare(0, 2, "\r\n") == 0) {
        blockEnd = 0;  // a part without header lines
        skip = 2;
    } else {
        blockEnd = buffer_.find("\r\n\r\n");
        skip = 4;
    }
    if (blockEnd == std::string::npos || buffer_.size() < 2) {
        // Room for the block's closing empty line, which may not be complete yet.
        if (buffer_.size() > limits_.maxHeaderBytes + 3)
            return FormFailure{FormErrc::headerTooLarge,
                               "multipart: a part's header is over " +
                                   std::to_string(limits_.maxHeaderBytes) + " bytes"};
        return std::nullopt;
    }
    // The blank line can arrive in the same piece as an oversized header, which the check above
    // then never sees.
    if (blockEnd > limits_.maxHeaderBytes)
        return FormFailure{FormErrc::headerTooLarge, "multipart: a part's header is over " +
                                                         std::to_string(limits_.maxHeaderBytes) +
                                                         " bytes"};
    auto header = parsePartHeader(std::string_view(buffer_).substr(0, blockEnd));
    if (!header) return header.error();
    buffer_.erase(0, blockEnd + skip);
    if (auto failure = sink_.beginPart(*header)) return failure;
    state_ = State::content;
    progress = true;
    return std::nullopt;
}

std::optional<FormFailure> MultipartParser::content(bool& progress) {
    const auto found =
        std::search(buffer_.begin(), buffer_.end(),
                    std::boyer_moore_horspool_searcher(delimiter_.begin(), delimiter_.end()));
    if (found == buffer_.end()) {
        // Everything but a possible start of the delimiter is content.
        const std::size_t keep = std::min(buffer_.size(), delimiter_.size() - 1);
        // For a 5-byte delimiter and 100 buffered bytes, 96 go to the sink and 4 wait, since a
        // delimiter not yet found can have at most 4 of its bytes here.
        const std::size_t safe = buffer_.size() - keep;
        if (safe == 0) return std::nullopt;
        if (auto failure = sink_.partData(std::string_view(buffer_).substr(0, safe)))
            return failure;
        buffer_.erase(0, safe);
        return std::nullopt;
    }
    const auto at = static_cast<std::size_t>(found - buffer_.begin());
    // An empty part gets beginPart and endPart with no partData between.
    if (at > 0) {
        if (auto failure = sink_.partData(std::string_view(buffer_).substr(0, at))) return failure;
    }
    if (auto failure = sink_.endPart()) return failure;
    buffer_.erase(0, at + delimiter_.size());
    state_ = State::afterDelimiter;
    progress = true;
    return std::nullopt;
}

}  // namespace http
