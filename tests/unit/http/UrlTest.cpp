/*
 * Checks by string comparison how paths, request targets, proxy addresses and query strings are
 * taken apart and joined. Most tests walk a table of inputs and print the input when a row fails.
 * The parsing functions return a result that tests false on bad input and carries the error text,
 * while queryValue reports a missing value as an empty optional. The proxy tests build a
 * ReverseProxy from a target address and ask it for the upstream target of a path and query.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/http/Query.hpp"
#include "lib/http/ReverseProxy.hpp"
#include "lib/http/Url.hpp"

namespace {

TEST(CleanPath, ResolvesDotsWithoutClimbingAboveTheRoot) {
    struct Case {
        const char* in;
        const char* clean;
        const char* route;
    };
    // The two results differ in the trailing slash: "/a//b/" loses its empty segment in both, but
    // the route form ends in "/b/" where the clean form ends in "/b". A ".." at the root is
    // dropped, so "/../../etc/passwd" keeps just "/etc/passwd", and a path without a leading slash
    // gains one.
    const Case cases[] = {
        {"", "/", "/"},
        {"/", "/", "/"},
        {"/a//b/", "/a/b", "/a/b/"},
        {"/a/./b", "/a/b", "/a/b"},
        {"/a/../b", "/b", "/b"},
        {"/../../etc/passwd", "/etc/passwd", "/etc/passwd"},
        {"/upload/../config.yml", "/config.yml", "/config.yml"},
        {"a/b", "/a/b", "/a/b"},
        {"/a/b/..", "/a", "/a"},
        {"/..", "/", "/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::cleanPath(c.in), c.clean) << c.in;
        EXPECT_EQ(http::cleanRoutePath(c.in), c.route) << c.in;
    }
}

TEST(PercentDecode, DecodesAndRejectsMalformedEscapes) {
    // The escaped dots come out as ".." and stay in the path. Decoding does not resolve them, so a
    // caller that wants a clean path has to decode first and clean afterwards.
    EXPECT_EQ(http::percentDecode("/a%20b/%2e%2E/c").value(), "/a b/../c");
    EXPECT_EQ(http::percentDecode("%2Fx").value(), "/x");
    // The error quotes the percent sign and the two characters after it, not the rest of the path.
    // An escape cut short by the end of the text fails too.
    auto bad = http::percentDecode("/a%zzb");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid URL escape \"%zz\"");
    EXPECT_FALSE(http::percentDecode("/a%4"));
}

TEST(SplitTarget, OriginAndAbsoluteForms) {
    auto origin = http::splitTarget("/a/b?x=1&y").value();
    EXPECT_EQ(origin.rawPath, "/a/b");
    EXPECT_EQ(origin.rawQuery, "x=1&y");
    EXPECT_TRUE(origin.hasQuery);
    auto absolute = http::splitTarget("http://example.test/p?q").value();
    EXPECT_EQ(absolute.rawPath, "/p");
    EXPECT_EQ(absolute.rawQuery, "q");
    EXPECT_FALSE(http::splitTarget("*"));
}

TEST(ParseUrl, AcceptsProxyAddressesAndReportsGoStyleErrors) {
    auto plain = http::parseUrl("http://127.0.0.1:7880").value();
    EXPECT_EQ(plain.scheme, "http");
    EXPECT_EQ(plain.host, "127.0.0.1");
    EXPECT_EQ(plain.port, "7880");
    // A missing path stays empty here; it becomes "/" when the proxy builds its upstream target.
    EXPECT_EQ(plain.rawPath, "");

    // The scheme is lowered to "https", and "user@" does not end up in the host.
    auto withPath = http::parseUrl("HTTPS://user@rec.example.test/base/?k=v").value();
    EXPECT_EQ(withPath.scheme, "https");
    EXPECT_EQ(withPath.host, "rec.example.test");
    EXPECT_EQ(withPath.rawPath, "/base/");
    EXPECT_EQ(withPath.rawQuery, "k=v");

    // The brackets are removed from the host, and the colons inside them are not taken for the
    // start of the port.
    auto v6 = http::parseUrl("http://[::1]:9000/x").value();
    EXPECT_EQ(v6.host, "::1");
    EXPECT_EQ(v6.port, "9000");

    EXPECT_TRUE(http::parseUrl(""));  // empty parses; requests to it fail later
    EXPECT_EQ(http::parseUrl("localhost:8080").value().scheme,
              "localhost");  // an opaque URL, not an error

    struct Bad {
        const char* text;
        const char* error;
    };
    // A scheme cannot begin with a digit, so in "1a:b/c" the colon counts as part of the first
    // path segment. The control byte 0x7f appears in the message as the four visible characters
    // \x7f.
    const Bad bad[] = {
        {"://x", "parse \"://x\": missing protocol scheme"},
        {"http://[::1:80", "parse \"http://[::1:80\": missing ']' in host"},
        {"http://host:port", "parse \"http://host:port\": invalid port \":port\" after host"},
        {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
        {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
        {"http://h/\x7f", "parse \"http://h/\\x7f\": net/url: invalid control character in URL"},
        {"1a:b/c", "parse \"1a:b/c\": first path segment in URL cannot contain colon"},
    };
    for (const auto& b : bad) {
        auto parsed = http::parseUrl(b.text);
        ASSERT_FALSE(parsed) << b.text;
        EXPECT_EQ(parsed.error(), b.error);
    }
}

TEST(ProxyTarget, JoinsPathsWithOneSlashAndQueriesWithAmpersand) {
    struct Case {
        const char* target;
        const char* path;
        const char* query;
        const char* expected;
    };
    // The seam gets exactly one slash: "/base/" with "/x" drops one and "/base" with "x" adds one.
    // The target's own query comes first, and "&" appears just where both sides have a query.
    // "%2F" stays escaped, since decoding it would turn one segment into two.
    const Case cases[] = {
        {"http://u", "/rtc", "", "/rtc"},
        {"http://u", "", "", "/"},
        {"http://u/base", "/x", "", "/base/x"},
        {"http://u/base/", "/x", "", "/base/x"},
        {"http://u/base/", "x", "", "/base/x"},
        {"http://u/base", "x", "", "/base/x"},
        {"http://u/b?t=1", "/x", "q=2", "/b/x?t=1&q=2"},
        {"http://u/b?t=1", "/x", "", "/b/x?t=1"},
        {"http://u/b", "/x", "q=2", "/b/x?q=2"},
        {"http://u", "/a%2Fb", "", "/a%2Fb"},
    };
    for (const auto& c : cases) {
        auto proxy = http::ReverseProxy::create(c.target).value();
        EXPECT_EQ(proxy->upstreamTarget(c.path, c.query), c.expected)
            << c.target << " + " << c.path;
    }
}

TEST(ProxyTarget, MediaServerRoutesLoseTheFirstSfuOnly) {
    // The rewrite runs before the path is joined to the target, so "/sfu" shrinks to an empty path
    // and then becomes "/". In "/sfu/a/sfu/b" the second "/sfu" survives.
    auto proxy = http::ReverseProxy::create("http://127.0.0.1:7880", [](std::string_view path) {
                     return http::removeFirst(path, "/sfu");
                 }).value();
    struct Case {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"/sfu", "/"},
        {"/sfu/", "/"},
        {"/sfu/rtc", "/rtc"},
        {"/rtc", "/rtc"},
        {"/sfu/a/sfu/b", "/a/sfu/b"},
        {"/sfu/rtc/validate", "/rtc/validate"},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy->upstreamTarget(c.path, ""), c.expected) << c.path;
    EXPECT_EQ(http::removeFirst("/fs/abc/files/x", "/fs/abc"), "/files/x");
}

}  // namespace

TEST(QueryValue, FirstValueDecodedAsFormsEncodeIt) {
    struct Case {
        const char* query;
        const char* name;
        std::optional<std::string> value;
    };
    // Both "%20" and "+" decode to a space, and names are decoded before they are compared, so
    // "access%5Ftoken" matches. A name without "=" has an empty value, which differs from being
    // absent, while a malformed escape in the value gives the same result as no value.
    const Case cases[] = {
        {"access_token=a%20b+c&x=1", "access_token", "a b c"},
        {"x=1&access_token=first&access_token=second", "access_token", "first"},
        {"access_token", "access_token", ""},
        {"access_token=", "access_token", ""},
        {"&&access%5Ftoken=escaped-name", "access_token", "escaped-name"},
        {"access_tokens=no", "access_token", std::nullopt},
        {"", "access_token", std::nullopt},
        {"access_token=%zz", "access_token", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(http::queryValue(c.query, c.name), c.value) << c.query;
}
