/*
 * Takes URL and path text apart and puts it back together, keeping no state between calls.
 * parseUrl cuts the fragment and passes the rest to parseInner, which takes off scheme, query and
 * authority in that order and keeps what is left as the path; parseAuthority fills in host and
 * port. Of a parsed URL only the host comes out decoded: path and query stay escaped, so a caller
 * that wants plain bytes runs percentDecode itself. Malformed input comes back as an error text.
 */
#include "lib/http/Url.hpp"

#include <cctype>
#include <vector>

#include <fmt/format.h>

namespace http {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isUnreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

bool hasControlByte(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Checks every %XX escape of a raw component.
std::expected<void, std::string> checkEscapes(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        // An escape needs two more characters: in "%41" i + 2 is 2, below the size 3, while "%4"
        // fails here before text[i + 2] is read.
        if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
            std::string_view bad = text.substr(i, 3);
            return std::unexpected("invalid URL escape " + quote(bad));
        }
        i += 2;
    }
    return {};
}

// '%' passes so that escapes reach checkEscapes, and bytes from 0x80 up pass so that UTF-8 names
// are taken. A space, '/' or '\' is refused.
bool validHostByte(unsigned char c) {
    if (std::isalnum(c)) return true;
    switch (c) {
        case '-':
        case '_':
        case '.':
        case '~':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case ':':
        case '[':
        case ']':
        case '<':
        case '>':
        case '"':
        case '%':
            return true;
        default:
            return c >= 0x80;
    }
}

std::expected<void, std::string> parseAuthority(std::string_view authority, Url& url) {
    // The last '@' ends the user part, so a user name may itself hold one: "a@b@host" gives
    // "host". The user part is not stored in url.
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // Brackets are looked at first because an IPv6 address has colons of its own: "[::1]:8080"
    // gives host "::1" and port "8080".
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return std::unexpected("missing ']' in host");
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return std::unexpected("invalid port " + quote(rest) + " after host");
            port = rest.substr(1);
            for (char c : port)
                if (!std::isdigit(static_cast<unsigned char>(c)))
                    return std::unexpected("invalid port " + quote(rest) + " after host");
        }
        host = host.substr(1, close - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        std::string_view rest = host.substr(colon);
        port = rest.substr(1);
        for (char c : port)
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return std::unexpected("invalid port " + quote(rest) + " after host");
        host = host.substr(0, colon);
    }
    for (unsigned char c : host)
        if (!validHostByte(c))
            return std::unexpected("invalid character " +
                                   quote(std::string(1, static_cast<char>(c))) + " in host name");
    if (auto escapes = checkEscapes(host); !escapes) return std::unexpected(escapes.error());
    auto decoded = percentDecode(host);
    if (!decoded) return std::unexpected(decoded.error());
    url.host = *decoded;
    url.port = std::string(port);
    return {};
}

std::expected<Url, std::string> parseInner(std::string_view raw) {
    Url url;
    if (hasControlByte(raw)) return std::unexpected("net/url: invalid control character in URL");
    if (raw.empty()) return url;
    std::string_view rest = raw;
    // Scheme: a letter followed by letters, digits, '+', '-' or '.', then ':'.
    for (size_t i = 0; i < raw.size(); ++i) {
        unsigned char c = raw[i];
        if (std::isalpha(c)) continue;
        if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
            if (i == 0) break;
            continue;
        }
        if (c == ':') {
            if (i == 0) return std::unexpected("missing protocol scheme");
            // "localhost:80" gets here too: the scheme becomes "localhost" and "80" ends up in
            // opaque.
            url.scheme = std::string(raw.substr(0, i));
            for (auto& ch : url.scheme)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            rest = raw.substr(i + 1);
        }
        break;
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        url.rawQuery = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (rest.empty() || rest.front() != '/') {
        if (!url.scheme.empty()) {
            url.opaque = std::string(rest);
            return url;
        }
        std::string_view segment = rest.substr(0, rest.find('/'));
        if (segment.find(':') != std::string_view::npos)
            return std::unexpected("first path segment in URL cannot contain colon");
    }
    if (rest.starts_with("//") && (!url.scheme.empty() || !rest.starts_with("///"))) {
        std::string_view authority = rest.substr(2);
        std::string_view path;
        if (auto slash = authority.find('/'); slash != std::string_view::npos) {
            path = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        if (auto parsed = parseAuthority(authority, url); !parsed)
            return std::unexpected(parsed.error());
        rest = path;
    }
    if (auto escapes = checkEscapes(rest); !escapes) return std::unexpected(escapes.error());
    url.rawPath = std::string(rest);
    return url;
}

}  // namespace

std::expected<std::string, std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0)
            return std::unexpected("invalid URL escape " + quote(text.substr(i, 3)));
        // "%2F" gives 2 * 16 + 15 = 47, which is '/', so decoded text can hold separators that the
        // raw path did not show.
        out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        i += 2;
    }
    return out;
}

// Expects unescaped text: a '%' is itself written as %25, so escaping twice changes the result.
std::string escapePath(std::string_view path) {
    std::string out;
    for (unsigned char c : path) {
        if (isUnreserved(c) || c == '/')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Keeps a stack of segments: ".." pops one, or does nothing at the root. "/a/./b/../c" ends with a
// and c, giving "/a/c"; "/../x" gives "/x". The views in parts point into path, so they are good
// only while its text lives.
std::string cleanPath(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t next = path.find('/', i);
        if (next == std::string_view::npos) next = path.size();
        std::string_view part = path.substr(i, next - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = next + 1;
    }
    std::string out;
    for (auto part : parts) {
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

std::string cleanRoutePath(std::string_view path) {
    std::string clean = cleanPath(path);
    // cleanPath drops a trailing slash and it is put back here, except for the root, where it
    // would give "//".
    if (!path.empty() && path.back() == '/' && clean != "/") clean += '/';
    return clean;
}

std::expected<Target, std::string> splitTarget(std::string_view target) {
    Target out;
    if (target.starts_with("http://") || target.starts_with("https://")) {
        // Absolute form: keep only the path and query.
        auto afterScheme = target.find("//") + 2;
        auto slash = target.find_first_of("/?", afterScheme);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        if (target.front() == '?') {
            out.rawPath = "/";
        }
    } else if (target.empty() || target.front() != '/') {
        return std::unexpected("invalid request target");
    }
    auto q = target.find('?');
    // A path set above is kept, since the text before '?' is empty in that case. Without a query q
    // is npos and substr takes the whole target.
    if (out.rawPath.empty()) out.rawPath = std::string(target.substr(0, q));
    if (q != std::string_view::npos) {
        // hasQuery tells "/a?" from "/a", as rawQuery is empty for both.
        out.hasQuery = true;
        out.rawQuery = std::string(target.substr(q + 1));
    }
    return out;
}

std::expected<Url, std::string> parseUrl(std::string_view text) {
    std::string_view withoutFragment = text.substr(0, text.find('#'));
    auto parsed = parseInner(withoutFragment);
    if (!parsed) return std::unexpected("parse " + quote(text) + ": " + parsed.error());
    return parsed;
}

// Looks at one slash on each side and cleans nothing else: "/api/" and "/v1" give "/api/v1", and
// two empty texts give "/".
std::string joinPath(std::string_view base, std::string_view path) {
    bool baseSlash = !base.empty() && base.back() == '/';
    bool pathSlash = !path.empty() && path.front() == '/';
    if (baseSlash && pathSlash) return std::string(base) + std::string(path.substr(1));
    if (!baseSlash && !pathSlash) return std::string(base) + "/" + std::string(path);
    return std::string(base) + std::string(path);
}

}  // namespace http
