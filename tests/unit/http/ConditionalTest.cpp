/*
 * Table tests for the parts of HTTP that decide what a response carries: byte ranges,
 * preconditions, dates and content types. The functions under test are called directly, with no
 * server or file behind them. Dates link two of the groups, since the precondition cases need a
 * modification time that the date parser has to deliver first.
 */
#include <gtest/gtest.h>

#include "lib/http/Conditional.hpp"
#include "lib/http/ContentType.hpp"
#include "lib/http/HttpDate.hpp"

namespace {

using http::ByteRange;
using http::RangeError;

TEST(Ranges, ParsesTheForms) {
    struct Case {
        const char* header;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;  // start, length
    };
    // The resource is 100 bytes long. An open end runs to the last byte, so "5-" has length 95; a
    // suffix longer than the resource is cut to the whole of it, and an end past the last byte is
    // cut to it, so "90-200" has length 10. A range that starts past the end is dropped as long as
    // another one remains, and no header gives an empty list, not an error.
    const Case cases[] = {
        {"", {}},
        {"bytes=0-9", {{0, 10}}},
        {"bytes=5-", {{5, 95}}},
        {"bytes=-10", {{90, 10}}},
        {"bytes=-500", {{0, 100}}},
        {"bytes=90-200", {{90, 10}}},
        {"bytes= 0-0 , 99-99", {{0, 1}, {99, 1}}},
        {"bytes=0-1,200-300", {{0, 2}}},  // one range overlaps
    };
    for (const auto& c : cases) {
        auto ranges = http::parseRanges(c.header, 100);
        ASSERT_TRUE(ranges) << c.header;
        ASSERT_EQ(ranges->size(), c.ranges.size()) << c.header;
        for (size_t i = 0; i < c.ranges.size(); ++i) {
            EXPECT_EQ((*ranges)[i].start, c.ranges[i].first) << c.header;
            EXPECT_EQ((*ranges)[i].length, c.ranges[i].second) << c.header;
        }
    }
}

TEST(Ranges, RejectsMalformedAndUnsatisfiable) {
    for (const char* invalid :
         {"items=0-1", "bytes=a-b", "bytes=5-1", "bytes=1", "bytes=--5", "bytes=-"})
        EXPECT_EQ(http::parseRanges(invalid, 100).error(), RangeError::invalid) << invalid;
    // These are well formed but select no byte: offset 100 is one past the last byte, and a suffix
    // of 0 asks for nothing. They need an error of their own, apart from the malformed ones.
    for (const char* none : {"bytes=100-", "bytes=200-300", "bytes=-0"})
        EXPECT_EQ(http::parseRanges(none, 100).error(), RangeError::noOverlap) << none;
    // The header names the last byte inclusively: start 10 and length 5 end at 10 + 5 - 1 = 14.
    EXPECT_EQ((ByteRange{10, 5}.contentRange(100)), "bytes 10-14/100");
}

// Builds a header with just the given fields. The map holds a name once, so a case cannot repeat a
// field.
http::RequestHeader request(boost::beast::http::verb method,
                            std::map<std::string, std::string> headers) {
    http::RequestHeader header;
    header.method(method);
    for (const auto& [name, value] : headers) header.set(name, value);
    return header;
}

TEST(Preconditions, DecideBetweenContentNotModifiedAndFailure) {
    using Outcome = http::Precondition::Outcome;
    using boost::beast::http::verb;
    // The modification time shared by the cases; their dates lie on it or shortly before it.
    const auto modified = http::parseHttpDate("Wed, 21 Oct 2015 07:28:00 GMT");
    ASSERT_TRUE(modified);
    // The quotes are part of the tag, as they are in the header values compared with it.
    const std::string etag = "\"abc\"";
    struct Case {
        verb method;
        std::map<std::string, std::string> headers;
        Outcome outcome;
        std::string range;
    };
    // A date equal to the modification time counts as unmodified, while one a second earlier lets
    // the content through. A matching If-None-Match gives notModified for GET but failed for POST.
    // An If-Range that does not match is no failure: the outcome stays proceed and the range comes
    // back empty, so that the whole content is sent.
    const Case cases[] = {
        {verb::get, {}, Outcome::proceed, ""},
        {verb::get,
         {{"If-Modified-Since", "Wed, 21 Oct 2015 07:28:00 GMT"}},
         Outcome::notModified,
         ""},
        {verb::get, {{"If-Modified-Since", "Wed, 21 Oct 2015 07:27:59 GMT"}}, Outcome::proceed, ""},
        {verb::get, {{"If-Modified-Since", "garbage"}}, Outcome::proceed, ""},
        {verb::post,
         {{"If-Modified-Since", "Wed, 21 Oct 2015 07:28:00 GMT"}},
         Outcome::proceed,
         ""},
        {verb::get, {{"If-None-Match", "\"abc\""}}, Outcome::notModified, ""},
        {verb::get, {{"If-None-Match", "W/\"abc\""}}, Outcome::notModified, ""},
        {verb::get, {{"If-None-Match", "\"x\", \"abc\""}}, Outcome::notModified, ""},
        {verb::get, {{"If-None-Match", "*"}}, Outcome::notModified, ""},
        {verb::post, {{"If-None-Match", "\"abc\""}}, Outcome::failed, ""},
        // If-None-Match decides alone when present.
        {verb::get,
         {{"If-None-Match", "\"x\""}, {"If-Modified-Since", "Wed, 21 Oct 2015 07:28:00 GMT"}},
         Outcome::proceed,
         ""},
        {verb::get, {{"If-Match", "\"x\""}}, Outcome::failed, ""},
        {verb::get, {{"If-Match", "\"abc\""}}, Outcome::proceed, ""},
        {verb::get,
         {{"If-Unmodified-Since", "Wed, 21 Oct 2015 07:27:00 GMT"}},
         Outcome::failed,
         ""},
        {verb::get, {{"Range", "bytes=0-1"}}, Outcome::proceed, "bytes=0-1"},
        {verb::get,
         {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}},
         Outcome::proceed,
         "bytes=0-1"},
        {verb::get, {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}, Outcome::proceed, ""},
        {verb::get,
         {{"Range", "bytes=0-1"}, {"If-Range", "Wed, 21 Oct 2015 07:28:00 GMT"}},
         Outcome::proceed,
         "bytes=0-1"},
        {verb::get,
         {{"Range", "bytes=0-1"}, {"If-Range", "Wed, 21 Oct 2015 07:00:00 GMT"}},
         Outcome::proceed,
         ""},
    };
    for (const auto& c : cases) {
        auto result = http::checkPreconditions(request(c.method, c.headers), modified, etag);
        // The label lists the headers of the case, because the table rows have no names.
        std::string label;
        for (const auto& [n, v] : c.headers) label += n + ": " + v + "; ";
        EXPECT_EQ(result.outcome, c.outcome) << label;
        EXPECT_EQ(result.range, c.range) << label;
    }
}

TEST(HttpDate, RoundTripsAndAcceptsObsoleteForms) {
    auto date = http::parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT");
    ASSERT_TRUE(date);
    EXPECT_EQ(http::formatHttpDate(*date), "Sun, 06 Nov 1994 08:49:37 GMT");
    // The two-digit year 94 must be read as 1994 to equal the first date.
    EXPECT_EQ(http::parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), date);
    // This form pads a one-digit day with a second space.
    EXPECT_EQ(http::parseHttpDate("Sun Nov  6 08:49:37 1994"), date);
    EXPECT_FALSE(http::parseHttpDate("yesterday"));
}

TEST(ContentType, ExtensionFirstThenSniffing) {
    // The lookup ignores case and expects the leading dot; an unknown extension gives an empty
    // string, which leaves the choice to sniffing.
    EXPECT_EQ(http::typeByExtension(".HTML"), "text/html; charset=utf-8");
    EXPECT_EQ(http::typeByExtension(".js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(http::typeByExtension(".unknownext"), "");
    using namespace std::string_view_literals;
    struct Case {
        std::string_view data;
        const char* type;
    };
    // Literals that contain NUL bytes need the sv suffix, or the view would end at the first one;
    // the wasm signature starts with a NUL and would become empty. Leading blanks before a tag are
    // skipped and case is ignored, but the tag name must end there, so "<htmlx" is plain text.
    // Control bytes turn otherwise readable text into octet-stream.
    const Case cases[] = {
        {"  <!doctype html><html>", "text/html; charset=utf-8"},
        {"<HTML>", "text/html; charset=utf-8"},
        {"<htmlx", "text/plain; charset=utf-8"},
        {"<?xml version", "text/xml; charset=utf-8"},
        {"%PDF-1.7", "application/pdf"},
        {"\x89PNG\r\n\x1a\n...."sv, "image/png"},
        {"\xFF\xD8\xFF\xE0"sv, "image/jpeg"},
        {"GIF89a", "image/gif"},
        {"RIFF\x10\x00\x00\x00WEBPVP8 "sv, "image/webp"},
        {"PK\x03\x04"sv, "application/zip"},
        {"\x1F\x8B\x08\x00"sv, "application/x-gzip"},
        {"wOF2", "font/woff2"},
        {"\x00\x61\x73\x6D\x01"sv, "application/wasm"},
        {"plain words\n", "text/plain; charset=utf-8"},
        {"bin\x01\x02"sv, "application/octet-stream"},
        {"", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::sniffContentType(c.data), c.type) << c.data;
}

}  // namespace
