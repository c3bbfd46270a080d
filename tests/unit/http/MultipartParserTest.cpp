/*
 * Feeds multipart bodies to the push parser and compares the parts it reports with the expected
 * ones. A recording sink stores each callback's data, and parseInPieces drives the parser with the
 * body cut at chosen offsets, stopping at the first failure. The tests use it to show that the
 * result doesn't depend on how the bytes arrive, and that broken or oversized bodies give a
 * definite error code. The last test covers reading the boundary from a content type, which needs
 * no parser.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/http/MultipartParser.hpp"

namespace {

using http::FormErrc;

// Keeps every part as it arrived.
struct Recorded {
    std::string name;
    std::optional<std::string> fileName;
    std::string contentType;
    std::string content;
    // Part of the equality check, so a part whose endPart call is missing differs from the
    // expected one even when its content is right.
    bool ended = false;
    bool operator==(const Recorded&) const = default;
};

// Relies on the callback order: beginPart adds the entry that partData and endPart then change
// through parts.back(), which would be undefined on an empty list. Returning nullopt tells the
// parser to go on.
class RecordingSink final : public http::PartSink {
  public:
    std::vector<Recorded> parts;
    std::optional<http::FormFailure> beginPart(const http::PartHeader& header) override {
        parts.push_back({header.name, header.fileName, header.contentType, "", false});
        return std::nullopt;
    }
    std::optional<http::FormFailure> partData(std::string_view bytes) override {
        // Appends, because one part's content can come in several calls depending on where the
        // input was cut.
        parts.back().content.append(bytes);
        return std::nullopt;
    }
    std::optional<http::FormFailure> endPart() override {
        parts.back().ended = true;
        return std::nullopt;
    }
};

// The double dash inside the boundary resembles the one that opens a delimiter and the one that
// ends the closing line, so a parser that looks for dashes alone would go wrong.
const std::string kBoundary = "XyZ--b0undary";

// Each extra header must bring its own line break; the blank line that ends the header block is
// added here.
std::string part(const std::string& disposition, const std::string& content,
                 const std::string& extraHeaders = "") {
    return "--" + kBoundary + "\r\nContent-Disposition: " + disposition + "\r\n" + extraHeaders +
           "\r\n" + content + "\r\n";
}

// A file whose content holds near-misses of the delimiter and bare line breaks.
const std::string kTrickyContent = "line\r\n--XyZ--b0undar\r\n\r\n--XyZ-b0undary\r\r\n-\x00\xff" +
                                   std::string(3000, 'z') + "\r\n--XyZ--b0undar";

// Surrounds the parts with a preamble and an epilogue, which must not show up in the result. The
// file's content ends in a delimiter lacking its last letter, directly followed by the real one,
// so the parser has to give up the partial match and start again.
std::string sampleBody() {
    return "preamble to ignore\r\n" + part("form-data; name=\"meetid\"", "42") +
           part("form-data; name=\"from\"", "user one") +
           part("form-data; name=\"file\"; filename=\"a \\\"b\\\".pdf\"", kTrickyContent,
                "Content-Type: application/pdf\r\n") +
           "--" + kBoundary + "--\r\nepilogue";
}

// What sampleBody must yield: the preamble and epilogue are gone, the escaped quotes are resolved,
// and a missing Content-Type header reads as an empty string.
const std::vector<Recorded> kSampleParts = {
    {"meetid", std::nullopt, "", "42", true},
    {"from", std::nullopt, "", "user one", true},
    {"file", "a \"b\".pdf", "application/pdf", kTrickyContent, true},
};

struct Parsed {
    std::vector<Recorded> parts;
    std::optional<http::FormFailure> failure;
};

// The cuts are ascending offsets into the body. With cuts {3} and a body of 10 bytes the parser
// gets bytes 0 to 2, then 3 to 9, then finish. An empty list feeds the body whole.
Parsed parseInPieces(const std::string& body, const std::vector<std::size_t>& cuts,
                     http::MultipartLimits limits = {}) {
    RecordingSink sink;
    http::MultipartParser parser(kBoundary, limits, sink);
    Parsed parsed;
    std::size_t from = 0;
    auto feed = [&](std::size_t to) {
        // After a failure the remaining pieces are skipped, so the first error is the one
        // reported.
        if (parsed.failure) return;
        if (auto fed = parser.feed(std::string_view(body).substr(from, to - from)); !fed)
            parsed.failure = fed.error();
        from = to;
    };
    for (std::size_t cut : cuts) feed(cut);
    // Sends what lies behind the last cut; this is an empty piece when that cut is at the end of
    // the body.
    feed(body.size());
    // Truncation can be known only once the input is declared over, so finish runs when no piece
    // has failed.
    if (!parsed.failure)
        if (auto done = parser.finish(); !done) parsed.failure = done.error();
    parsed.parts = sink.parts;
    return parsed;
}

TEST(MultipartParser, SameResultWhereverTheBodyIsSplit) {
    const std::string body = sampleBody();
    // Every single cut: a delimiter or header block split at any byte is still found.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        const Parsed parsed = parseInPieces(body, {cut});
        // Fatal, unlike a plain expectation: one fault could otherwise print thousands of lines,
        // one for each cut.
        ASSERT_FALSE(parsed.failure) << "cut at " << cut << ": " << parsed.failure->text;
        ASSERT_EQ(parsed.parts, kSampleParts) << "cut at " << cut;
    }
    // Pieces of a fixed size, down to one byte at a time.
    for (std::size_t piece : {1u, 2u, 3u, 5u, 17u, 64u, 4096u}) {
        std::vector<std::size_t> cuts;
        // For pieces of 17 the cuts are 17, 34, 51 and so on. The sample is shorter than 4096
        // bytes, so the last size makes no cut and feeds it in one go.
        for (std::size_t at = piece; at < body.size(); at += piece) cuts.push_back(at);
        const Parsed parsed = parseInPieces(body, cuts);
        ASSERT_FALSE(parsed.failure) << "pieces of " << piece;
        EXPECT_EQ(parsed.parts, kSampleParts) << "pieces of " << piece;
    }
}

TEST(MultipartParser, RefusesBrokenBodies) {
    const std::string closing = "--" + kBoundary + "--\r\n";
    const std::string value = part("form-data; name=\"a\"", "1");
    std::string manyParts;
    for (int i = 0; i < 5000; ++i) manyParts += part("form-data; name=\"p\"", "x");
    struct Case {
        const char* what;
        std::string body;
        FormErrc code;
    };
    // Several bodies lack a closing delimiter on purpose. The endless header must be refused for
    // its size and not as truncated, which means the limit applies before the end of the header
    // block is seen. The thousands of parts and the long file name run into the default limits.
    const std::vector<Case> cases = {
        {"empty body", "", FormErrc::truncated},
        {"no boundary at all", "just some text", FormErrc::truncated},
        {"ends inside a part",
         value + "--" + kBoundary +
             "\r\nContent-Disposition: form-data; "
             "name=\"b\"\r\n\r\nhalf of it",
         FormErrc::truncated},
        {"ends after a delimiter", value + "--" + kBoundary, FormErrc::truncated},
        {"ends inside a header", "--" + kBoundary + "\r\nContent-Disposition: form-da",
         FormErrc::truncated},
        {"thousands of tiny parts", manyParts + closing, FormErrc::tooManyParts},
        {"header block over its limit",
         part("form-data; name=\"f\"; filename=\"" + std::string(20000, 'n') + ".pdf\"", "x") +
             closing,
         FormErrc::headerTooLarge},
        {"endless header", "--" + kBoundary + "\r\nX-Long: " + std::string(40000, 'h'),
         FormErrc::headerTooLarge},
        {"text after a delimiter", "--" + kBoundary + "junk\r\n\r\n\r\n" + closing,
         FormErrc::malformed},
        {"header line without a colon", part("form-data; name=\"a\"", "1", "NoColonHere\r\n"),
         FormErrc::malformed},
        {"NUL byte in a file name",
         part(std::string("form-data; name=\"f\"; filename=\"a\0b.pdf\"", 38), "x") + closing,
         FormErrc::malformed},
        {"NUL byte escaped in an extended file name",
         part("form-data; name=\"f\"; filename*=UTF-8''a%00b.pdf", "x") + closing,
         FormErrc::malformed},
        {"unterminated quoted name", part("form-data; name=\"f", "x") + closing,
         FormErrc::malformed},
    };
    for (const auto& c : cases) {
        const Parsed whole = parseInPieces(c.body, {});
        // Stops here if the body was accepted, since the next lines read the failure through the
        // optional.
        ASSERT_TRUE(whole.failure) << c.what;
        EXPECT_EQ(whole.failure->code, c.code) << c.what << ": " << whole.failure->text;
        EXPECT_FALSE(whole.failure->text.empty()) << c.what;
        // The same verdict when the body trickles in.
        std::vector<std::size_t> cuts;
        // Seven bytes is shorter than the delimiter, so delimiters and header lines arrive spread
        // over several pieces.
        for (std::size_t at = 7; at < c.body.size(); at += 7) cuts.push_back(at);
        const Parsed pieces = parseInPieces(c.body, cuts);
        ASSERT_TRUE(pieces.failure) << c.what;
        EXPECT_EQ(pieces.failure->code, c.code) << c.what;
    }
}

// Tests both sides of each limit: the exact value passes and one less fails.
TEST(MultipartParser, PartCountAndHeaderSizeAreBoundedExactly) {
    const std::string closing = "--" + kBoundary + "--\r\n";
    std::string three;
    for (int i = 0; i < 3; ++i) three += part("form-data; name=\"p\"", "x");
    EXPECT_FALSE(parseInPieces(three + closing, {}, {.maxParts = 3}).failure);
    EXPECT_EQ(parseInPieces(three + closing, {}, {.maxParts = 2}).failure->code,
              FormErrc::tooManyParts);

    // The header is 40 bytes long without its line break. A limit of 40 passes and 39 fails, so
    // the line breaks that end the block don't count towards it.
    const std::string header = "Content-Disposition: form-data; name=\"p\"";
    const std::string body = "--" + kBoundary + "\r\n" + header + "\r\n\r\nx\r\n" + closing;
    EXPECT_FALSE(parseInPieces(body, {}, {.maxHeaderBytes = header.size()}).failure);
    EXPECT_EQ(parseInPieces(body, {}, {.maxHeaderBytes = header.size() - 1}).failure->code,
              FormErrc::headerTooLarge);
}

TEST(MultipartParser, ReadsNamesTheWayBrowsersWriteThem) {
    struct Case {
        std::string disposition;
        std::string name;
        std::optional<std::string> fileName;
    };
    // Names may be bare or quoted, and the parameter names match in either case. Paths in a file
    // name come through as sent, so whoever stores the file must not use it as a path. In the
    // extended form %E2%82%AC becomes the three UTF-8 bytes of the euro sign and %20 a space. An
    // empty file name stays distinct from none, and a disposition other than form-data yields an
    // empty name without failing.
    const std::vector<Case> cases = {
        {"form-data; name=file; filename=plain.pdf", "file", "plain.pdf"},
        {"form-data; name=\"file\"; filename=\"C:\\\\dir\\\\x.pdf\"", "file", "C:\\dir\\x.pdf"},
        {"FORM-DATA; NAME=\"file\"; FILENAME=\"../../etc/passwd\"", "file", "../../etc/passwd"},
        {"form-data; name=\"file\"; filename*=UTF-8''%E2%82%AC%20rates.pdf", "file",
         "\xE2\x82\xAC rates.pdf"},
        {"form-data; name=\"file\"; filename=\"\"", "file", ""},
        {"attachment; name=\"ignored\"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const Parsed parsed =
            parseInPieces(part(c.disposition, "body") + "--" + kBoundary + "--", {});
        ASSERT_FALSE(parsed.failure) << c.disposition << ": " << parsed.failure->text;
        // Must hold before the part is indexed below.
        ASSERT_EQ(parsed.parts.size(), 1u);
        EXPECT_EQ(parsed.parts[0].name, c.name) << c.disposition;
        EXPECT_EQ(parsed.parts[0].fileName, c.fileName) << c.disposition;
    }
}

TEST(MultipartParser, BoundaryComesFromTheContentType) {
    EXPECT_EQ(http::formBoundary("multipart/form-data; boundary=abc").value(), "abc");
    // The type matches in either case, a space before the semicolon is allowed, and a semicolon
    // inside quotes belongs to the boundary.
    EXPECT_EQ(http::formBoundary("Multipart/Form-Data ; charset=x; boundary=\"a b;c\"").value(),
              "a b;c");
    for (const char* refused : {"", "multipart/form-data",
                                "multipart/form-data; boundary=", "multipart/mixed; boundary=a",
                                "application/x-www-form-urlencoded", "text/plain; boundary=abc",
                                "multipart/form-data; boundary=\"unterminated"}) {
        auto boundary = http::formBoundary(refused);
        ASSERT_FALSE(boundary) << refused;
        EXPECT_EQ(boundary.error().code, FormErrc::notMultipart) << refused;
    }
    // An overlong boundary is refused too; the error code is left open here.
    EXPECT_FALSE(http::formBoundary("multipart/form-data; boundary=" + std::string(300, 'b')));
}

}  // namespace
