#pragma once
// URL and path text: percent-decoding, path cleaning, request-target splitting and
// the absolute-URL parser that proxy targets go through.
#include <expected>
#include <string>
#include <string_view>

namespace http {

// Decodes %XX escapes. Fails on a malformed escape ("invalid URL escape \"%zz\"").
std::expected<std::string, std::string> percentDecode(std::string_view text);

// Escapes a path for use in a URL (listing links): everything but unreserved
// characters and "/" is written as %XX.
std::string escapePath(std::string_view path);

// Minimal HTML text escaping (& < > " ').
std::string htmlEscape(std::string_view text);

// Lexical clean of a slash-separated path: collapses "//", removes "." and
// resolves ".." without ever going above the root. Always starts with "/";
// never ends with "/" unless the result is "/".
std::string cleanPath(std::string_view path);

// cleanPath that keeps a trailing "/" of the input (what routing matches on).
std::string cleanRoutePath(std::string_view path);

// The raw path and raw query of a request target (origin or absolute form).
struct Target {
    std::string rawPath;
    std::string rawQuery;
    bool hasQuery = false;
};
std::expected<Target, std::string> splitTarget(std::string_view target);

// An absolute URL as a proxy target: scheme://[user@]host[:port]/path?query.
struct Url {
    std::string scheme;    // lower case
    std::string host;      // without port; IPv6 without brackets
    std::string port;      // empty when absent
    std::string rawPath;   // escaped path, may be empty
    std::string rawQuery;  // without "?"
    std::string opaque;    // "scheme:opaque" forms
    bool hasHost() const { return !host.empty(); }
};

// Parses the way the configuration's proxy addresses are read. An empty text
// parses (every request to such a proxy later fails). Errors read
// `parse "<text>": <reason>`.
std::expected<Url, std::string> parseUrl(std::string_view text);

// Joins a base path and a request path with exactly one "/" between them.
std::string joinPath(std::string_view base, std::string_view path);

}  // namespace http
