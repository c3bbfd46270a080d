#pragma once
// An incremental multipart/form-data parser: the body is fed in pieces of any
// size, as it arrives, and each part's header and content go to a sink at
// once, so a body is never held whole. A delimiter split across two pieces is
// found all the same. Bounded: the number of parts and the size of each part's
// header block; the body's total size is the feeder's to bound.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace http {

enum class FormErrc {
    notMultipart,    // the request is not multipart/form-data, or names no boundary
    truncated,       // the body ended before the closing delimiter
    malformed,       // bytes that are no multipart framing, a bad part header
    tooManyParts,    // more parts than allowed
    headerTooLarge,  // a part's header block over its limit
    tooLarge,        // a file or the whole body over its limit
    storage,         // a part could not be stored
};

struct FormFailure {
    FormErrc code;
    std::string text;  // for the reply and the log
};

struct PartHeader {
    std::string name;                     // form field name
    std::optional<std::string> fileName;  // present for file parts, as sent
    std::string contentType;
};

// Receives the parts in order: begin, content in pieces, end. A failure stops
// the parse and is handed back by feed().
class PartSink {
  public:
    virtual ~PartSink() = default;
    virtual std::optional<FormFailure> beginPart(const PartHeader& header) = 0;
    virtual std::optional<FormFailure> partData(std::string_view bytes) = 0;
    virtual std::optional<FormFailure> endPart() = 0;
};

struct MultipartLimits {
    std::size_t maxParts = 100;
    std::size_t maxHeaderBytes = 16 * 1024;  // one part's header block
};

class MultipartParser {
  public:
    MultipartParser(std::string_view boundary, const MultipartLimits& limits, PartSink& sink);

    // Parses the next piece of the body. After the closing delimiter the rest
    // (the epilogue) is ignored. After a failure every call fails the same way.
    std::expected<void, FormFailure> feed(std::string_view bytes);
    // The body has ended: fails unless the closing delimiter was seen.
    std::expected<void, FormFailure> finish();
    bool done() const { return state_ == State::done; }

  private:
    enum class State { preamble, afterDelimiter, headers, content, done };

    std::optional<FormFailure> step(bool& progress);
    std::optional<FormFailure> afterDelimiter(bool& progress);
    std::optional<FormFailure> headers(bool& progress);
    std::optional<FormFailure> content(bool& progress);
    std::expected<void, FormFailure> fail(FormFailure failure);

    std::string delimiter_;  // "\r\n--" + boundary
    MultipartLimits limits_;
    PartSink& sink_;
    State state_ = State::preamble;
    std::string buffer_;
    std::size_t parts_ = 0;
    std::optional<FormFailure> failed_;
};

// The boundary of a "multipart/form-data; boundary=..." content type.
std::expected<std::string, FormFailure> formBoundary(std::string_view contentType);

// Parses one part's header block (lines without the final empty line).
std::expected<PartHeader, FormFailure> parsePartHeader(std::string_view block);

}  // namespace http
