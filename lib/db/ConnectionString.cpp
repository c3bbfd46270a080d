/*
 * Turns connection strings written as URLs, DSNs or keyword lists into the form that the SOCI
 * backends take, and masks passwords in such strings. TranslateConnectionString() picks a
 * translator by product, which splits the text into settings, drops or converts some of them, and
 * quotes the values again for its target. Malformed escapes, ports and durations come back as an
 * Error. MaskConnectionString() works on the raw text without these parsers, so it also accepts
 * strings that would not translate. Nothing is kept between calls except the set of libpq
 * keywords, which is built once.
 */
#include "lib/db/ConnectionString.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "lib/secret/Secret.hpp"

namespace db {

namespace {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

std::string lower(std::string_view s) {
    std::string out(s);
    // The unsigned char parameter keeps bytes above 127 from reaching tolower() as negative
    // values, which it does not accept.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Unlike std::isspace, this does not depend on the locale and takes any char value.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result -1 marks a character that is not a hex digit; percentDecode() uses the same value for
// a position past the end.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes byte by byte: "%2F" gives 2 * 16 + 15 = 47, which is "/". A cut-off or non-hex escape
// such as "%4" fails. plusIsSpace is set for query strings, where "+" stands for a space;
// elsewhere a plus stays a plus, so a password keeps it.
Result<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
            int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                return std::unexpected(Error::Invalid("bad %-escape in connection string"));
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (plusIsSpace && s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

// Splits at "&" and at the first "=" of each part, and decodes after splitting, so that an escaped
// "&" or "=" stays inside its value. Empty parts are skipped and a key without "=" gets an empty
// value: "a=1&&b" gives a with 1 and b with nothing. Order and duplicates are kept for the caller.
Result<KeyValues> parseQuery(std::string_view query) {
    KeyValues out;
    size_t pos = 0;
    while (pos <= query.size() && !query.empty()) {
        size_t amp = query.find('&', pos);
        std::string_view part =
            query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        if (!part.empty()) {
            size_t eq = part.find('=');
            auto key = percentDecode(part.substr(0, eq), true);
            auto value =
                percentDecode(eq == std::string_view::npos ? "" : part.substr(eq + 1), true);
            if (!key || !value)
                return std::unexpected(Error::Invalid("bad query parameter in connection string"));
            out.emplace_back(std::move(*key), std::move(*value));
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    return out;
}

// ---------------------------------------------------------------- PostgreSQL

// libpq quoting: single quotes, backslash before ' and \.
std::string pgQuote(std::string_view value) {
    // Quotes are added whatever the value holds, so empty values and values with spaces survive:
    // it's becomes 'it\'s'.
    std::string out = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

// Reads key = value pairs with optional spaces around the sign. A value in single quotes may
// contain spaces; a bare one ends at the next unescaped space. For example, host=db password='a b'
// gives db for host and a b for password. Duplicates stay in the list in their order.
Result<KeyValues> parsePgKeywords(std::string_view s) {
    KeyValues out;
    size_t i = 0;
    auto bad = [](std::string what) {
        return std::unexpected(Error::Invalid("postgres connection string: " + what));
    };
    while (true) {
        while (i < s.size() && isSpace(s[i])) ++i;
        if (i >= s.size()) break;
        size_t keyStart = i;
        while (i < s.size() && s[i] != '=' && !isSpace(s[i])) ++i;
        std::string key(s.substr(keyStart, i - keyStart));
        while (i < s.size() && isSpace(s[i])) ++i;
        if (i >= s.size() || s[i] != '=')
            return bad("a keyword without \"=\"");  // the text may be a password
        ++i;
        while (i < s.size() && isSpace(s[i])) ++i;
        std::string value;
        if (i < s.size() && s[i] == '\'') {
            ++i;
            bool closed = false;
            while (i < s.size()) {
                // An escaped quote does not end the value. A backslash as the very last character
                // has nothing to escape, is kept as text, and the value then fails as
                // unterminated.
                if (s[i] == '\\' && i + 1 < s.size()) {
                    value += s[i + 1];
                    i += 2;
                } else if (s[i] == '\'') {
                    ++i;
                    closed = true;
                    break;
                } else {
                    value += s[i++];
                }
            }
            if (!closed) return bad("unterminated quoted value");
        } else {
            while (i < s.size() && !isSpace(s[i])) {
                // Skipping the backslash takes the next character as it is, so a bare value can
                // contain an escaped space.
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                value += s[i++];
            }
        }
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

// postgres://[user[:password]@][host[:port][,host[:port]...]][/dbname][?key=value&...]
Result<KeyValues> parsePgUrl(std::string_view s) {
    KeyValues out;
    // The caller has checked the scheme prefix, so this search succeeds. The query is cut off
    // first and the path second, so a "/" or "?" in the user name or password has to be
    // percent-encoded.
    size_t scheme = s.find("://");
    std::string_view rest = s.substr(scheme + 3);
    size_t queryStart = rest.find('?');
    std::string_view query =
        queryStart == std::string_view::npos ? "" : rest.substr(queryStart + 1);
    rest = rest.substr(0, queryStart);
    size_t pathStart = rest.find('/');
    std::string_view authority = rest.substr(0, pathStart);
    std::string_view path = pathStart == std::string_view::npos ? "" : rest.substr(pathStart + 1);

    // The last "@" ends the user info, so a raw "@" in the password works. The first ":" ends the
    // user name, so a colon inside the name has to be encoded.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userInfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        size_t colon = userInfo.find(':');
        auto user = percentDecode(userInfo.substr(0, colon), false);
        if (!user) return std::unexpected(user.error());
        if (!user->empty()) out.emplace_back("user", *user);
        if (colon != std::string_view::npos) {
            auto password = percentDecode(userInfo.substr(colon + 1), false);
            if (!password) return std::unexpected(password.error());
            out.emplace_back("password", *password);
        }
    }
    std::vector<std::string> hosts, ports;
    bool anyPort = false;
    // hosts and ports grow together, with an empty port where none is given, because libpq pairs
    // the two lists by position: "h1:5433,h2" gives host "h1,h2" and port "5433,".
    for (size_t pos = 0; !authority.empty() && pos <= authority.size();) {
        size_t comma = authority.find(',', pos);
        std::string_view one = authority.substr(
            pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        std::string_view host = one, port;
        if (!one.empty() && one.front() == '[') {
            size_t close = one.find(']');
            if (close == std::string_view::npos)
                return std::unexpected(Error::Invalid("postgres URL: unclosed \"[\""));
            // libpq takes an IPv6 address without brackets, so "[::1]:5432" becomes host ::1 and
            // port 5432.
            host = one.substr(1, close - 1);
            if (close + 1 < one.size() && one[close + 1] == ':') port = one.substr(close + 2);
        } else if (size_t colon = one.rfind(':'); colon != std::string_view::npos) {
            host = one.substr(0, colon);
            port = one.substr(colon + 1);
        }
        auto decodedHost = percentDecode(host, false);
        if (!decodedHost) return std::unexpected(decodedHost.error());
        hosts.push_back(*decodedHost);
        ports.emplace_back(port);
        anyPort = anyPort || !port.empty();
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    auto joined = [](const std::vector<std::string>& parts) {
        std::string out;
        for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
        return out;
    };
    // Entries that are all empty, as in ":5432" or ",", join to nothing but commas. The host is
    // then left out so that libpq applies its own default.
    if (!hosts.empty() && !joined(hosts).empty() &&
        joined(hosts) != std::string(hosts.size() - 1, ','))
        out.emplace_back("host", joined(hosts));
    if (anyPort) out.emplace_back("port", joined(ports));
    if (!path.empty()) {
        auto dbname = percentDecode(path, false);
        if (!dbname) return std::unexpected(dbname.error());
        out.emplace_back("dbname", *dbname);
    }
    auto params = parseQuery(query);
    if (!params) return std::unexpected(params.error());
    // Query parameters go last. libpq keeps the last value of a repeated keyword, so a dbname
    // parameter overrides the path.
    out.insert(out.end(), params->begin(), params->end());
    return out;
}

const std::set<std::string>& libpqKeywords() {
    static const std::set<std::string> keywords = [] {
        std::set<std::string> names;
        // Asking the linked libpq for its option names keeps the accepted set in step with the
        // library in use. The names are copied before the array is freed.
        PQconninfoOption* options = PQconndefaults();
        for (PQconninfoOption* o = options; o && o->keyword; ++o) names.insert(o->keyword);
        PQconninfoFree(options);
        return names;
    }();
    return keywords;
}

// Keywords that libpq does not know (settings of other PostgreSQL drivers,
// such as pool sizes or statement caches) are left out; a time zone setting
// becomes a session option, as those drivers apply it.
Result<std::string> translatePostgres(std::string_view text) {
    std::string_view trimmed = text;
    while (!trimmed.empty() && isSpace(trimmed.front())) trimmed.remove_prefix(1);
    const bool isUrl = trimmed.starts_with("postgres://") || trimmed.starts_with("postgresql://");
    auto pairs = isUrl ? parsePgUrl(trimmed) : parsePgKeywords(trimmed);
    if (!pairs) return std::unexpected(pairs.error());
    // Session options gather apart from the other settings, because a single options keyword has
    // to carry them all. For example, host=db TimeZone=UTC options='-c geqo=off' becomes host='db'
    // options='-c TimeZone=UTC -c geqo=off'.
    std::string out, options;
    for (const auto& [key, value] : *pairs) {
        // This test has to come before the keyword filter, which would drop the setting as unknown
        // to libpq. It ignores letter case, while the filter compares keys exactly.
        if (lower(key) == "timezone") {
            if (!options.empty()) options += ' ';
            options += "-c TimeZone=" + value;
            continue;
        }
        if (!libpqKeywords().contains(key)) continue;
        if (key == "options") {
            if (!options.empty()) options += ' ';
            options += value;
            continue;
        }
        if (!out.empty()) out += ' ';
        out += key + "=" + pgQuote(value);
    }
    if (!options.empty()) {
        if (!out.empty()) out += ' ';
        out += "options=" + pgQuote(options);
    }
    return out;
}

// ---------------------------------------------------------------- MySQL

// SOCI's mysql keywords: single quotes, backslash escapes.
std::string mysqlQuote(std::string_view value) {
    return pgQuote(value);
}

// Go-style durations ("5s", "1m30s", "500ms") in whole seconds, rounded up, at least 1.
std::optional<unsigned> durationSeconds(std::string_view s) {
    if (s.empty()) return std::nullopt;
    double total = 0;
    size_t i = 0;
    // Each round reads a number and its unit and adds their product: "1m30s" gives 1 * 60 + 30 * 1
    // = 90, and "1500ms" gives 1.5, which is rounded up to 2. A number without a unit is refused.
    while (i < s.size()) {
        size_t start = i;
        while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
        if (start == i) return std::nullopt;
        double number = 0;
        try {
            // stod() throws when it finds no digits, as for ".", or when the number is out of
            // range; both count as a malformed duration.
            number = std::stod(std::string(s.substr(start, i - start)));
        } catch (...) {
            return std::nullopt;
        }
        size_t unitStart = i;
        while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') ++i;
        std::string_view unit = s.substr(unitStart, i - unitStart);
        double scale = 0;
        if (unit == "h")
            scale = 3600;
        else if (unit == "m")
            scale = 60;
        else if (unit == "s")
            scale = 1;
        else if (unit == "ms")
            scale = 1e-3;
        else if (unit == "us" || unit == "\xC2\xB5s")
            scale = 1e-6;
        else if (unit == "ns")
            scale = 1e-9;
        else
            return std::nullopt;
        total += number * scale;
    }
    // Zero is refused as well, so "0s" becomes an error in the caller and not a timeout of 0.
    if (total <= 0) return std::nullopt;
    return static_cast<unsigned>(std::max(1.0, std::ceil(total)));
}

// [user[:password]@][net[(addr)]]/dbname[?param=value&...]
Result<std::string> translateMysql(std::string_view dsn) {
    auto bad = [](std::string what) {
        return std::unexpected(Error::Invalid("mysql connection string: " + what));
    };
    // The last "/" starts the database name, since a socket path has slashes of its own:
    // unix(/run/my.sock)/app splits before app. A slash in the name or in a parameter therefore
    // has to be written as %2F.
    size_t slash = dsn.rfind('/');
    if (slash == std::string_view::npos) return bad("expected user:password@tcp(host:port)/dbname");
    std::string_view head = dsn.substr(0, slash);
    std::string_view tail = dsn.substr(slash + 1);

    std::string user, password, net, address;
    // The password may contain "@" and ":", because the last "@" and the first ":" are the
    // separators. User and password are used as they stand, without percent-decoding, unlike the
    // database name.
    size_t at = head.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userInfo = head.substr(0, at);
        size_t colon = userInfo.find(':');
        user = userInfo.substr(0, colon);
        if (colon != std::string_view::npos) password = userInfo.substr(colon + 1);
        head = head.substr(at + 1);
    }
    if (size_t open = head.find('('); open != std::string_view::npos) {
        if (head.back() != ')') return bad("unclosed \"(\" in the address");
        net = head.substr(0, open);
        address = head.substr(open + 1, head.size() - open - 2);
    } else {
        net = head;
    }
    // A DSN that names no network, such as user@/app, means TCP with the default address below.
    if (net.empty()) net = "tcp";

    size_t question = tail.find('?');
    auto dbname = percentDecode(tail.substr(0, question), false);
    if (!dbname) return bad("bad database name");
    auto params = parseQuery(question == std::string_view::npos ? "" : tail.substr(question + 1));
    if (!params) return std::unexpected(params.error());

    std::string out;
    auto add = [&out](std::string_view key, std::string_view value) {
        if (!out.empty()) out += ' ';
        out += key;
        out += '=';
        out += mysqlQuote(value);
    };
    if (net == "unix") {
        add("unix_socket", address.empty() ? "/tmp/mysql.sock" : address);
    } else if (net == "tcp" || net == "tcp4" || net == "tcp6") {
        // These defaults stay when the address is missing or gives no port. A bracketed IPv6
        // address loses its brackets: [::1]:3307 gives host ::1 and port 3307.
        std::string host = "127.0.0.1", port = "3306";
        if (!address.empty()) {
            std::string_view a = address;
            if (a.front() == '[') {
                size_t close = a.find(']');
                if (close == std::string_view::npos) return bad("unclosed \"[\" in the address");
                host = a.substr(1, close - 1);
                if (close + 1 < a.size() && a[close + 1] == ':') port = a.substr(close + 2);
            } else if (size_t colon = a.rfind(':'); colon != std::string_view::npos) {
                host = a.substr(0, colon);
                port = a.substr(colon + 1);
            } else {
                host = a;
            }
        }
        int portNumber = 0;
        // from_chars() stops at the first character that is not a digit, so the comparison with
        // the end is what rejects "33x". An empty port, as in "db:", fails through the error code.
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
        if (ec != std::errc() || end != port.data() + port.size() || portNumber <= 0 ||
            portNumber > 65535)
            return bad("bad port \"" + port + "\"");
        add("host", host);
        if (!out.empty()) out += ' ';
        out += "port=" + std::to_string(portNumber);
    } else {
        return bad("unsupported network \"" + net + "\" (use tcp or unix)");
    }
    // Empty parts are left out, so that the client library applies its own defaults to them.
    if (!user.empty()) add("user", user);
    if (!password.empty()) add("password", password);
    if (!dbname->empty()) add("db", *dbname);

    // The Go driver's default character set is utf8mb4; keep it when none is named.
    std::string charset = "utf8mb4";
    for (const auto& [key, value] : *params) {
        if (key == "charset") {
            // A list names fallbacks in order; the first is the one wanted.
            charset = value.substr(0, value.find(','));
        } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
            // The target keywords count whole seconds, so timeout=500ms becomes connect_timeout=1.
            auto seconds = durationSeconds(value);
            if (!seconds) return bad("bad duration \"" + value + "\" for " + key);
            const char* name = key == "timeout"       ? "connect_timeout"
                               : key == "readTimeout" ? "read_timeout"
                                                      : "write_timeout";
            if (!out.empty()) out += ' ';
            out += std::string(name) + "=" + std::to_string(*seconds);
        } else if (key == "tls") {
            // A request for TLS that cannot be honoured must not turn into a
            // clear-text connection without anyone noticing.
            if (value != "false" && value != "preferred" && !value.empty())
                return bad("tls=" + value +
                           " is not supported; connect without it or through a TLS tunnel");
        }
        // Everything else (parseTime, loc, collation, ...) concerns types or
        // features the stored records do not use.
    }
    // An explicit but empty charset parameter clears the default, and then no charset keyword is
    // written.
    if (!charset.empty()) add("charset", charset);
    return out;
}

// ---------------------------------------------------------------- SQL Server

// ODBC attribute values in braces when they hold characters with a meaning there.
std::string odbcValue(std::string_view value, bool alwaysBrace = false) {
    bool needs = alwaysBrace || value.find_first_of(";{}=") != std::string_view::npos ||
                 (!value.empty() && (isSpace(value.front()) || isSpace(value.back())));
    if (!needs) return std::string(value);
    std::string out = "{";
    for (char c : value) {
        out += c;
        // A closing brace is doubled so that it does not end the value early: a}b becomes {a}}b}.
        if (c == '}') out += '}';
    }
    out += '}';
    return out;
}

// Common result of the two SQL Server parsers. An empty field means not given, and encrypt is in
// lower case. The port is still unchecked text; translateSqlServer() validates it and fills in the
// defaults.
struct SqlServerTarget {
    std::string host, port, instance, user, password, database, encrypt;
};

Result<SqlServerTarget> parseSqlServerUrl(std::string_view s) {
    SqlServerTarget t;
    // The prefix is removed by its length alone, so the text has to start with this scheme.
    std::string_view rest = s.substr(std::string_view("sqlserver://").size());
    size_t question = rest.find('?');
    std::string_view query = question == std::string_view::npos ? "" : rest.substr(question + 1);
    rest = rest.substr(0, question);
    size_t at = rest.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userInfo = rest.substr(0, at);
        size_t colon = userInfo.find(':');
        auto user = percentDecode(userInfo.substr(0, colon), false);
        auto password =
            percentDecode(colon == std::string_view::npos ? "" : userInfo.substr(colon + 1), false);
        if (!user || !password)
            return std::unexpected(Error::Invalid("sqlserver URL: bad user or password"));
        t.user = *user;
        t.password = *password;
        rest = rest.substr(at + 1);
    }
    // The path names the instance, and the database comes from a parameter: after the scheme,
    // sa:p%40s@db1/SQL2?database=app gives user sa, password p@s, host db1, instance SQL2 and
    // database app.
    size_t slash = rest.find('/');
    std::string_view hostPort = rest.substr(0, slash);
    if (slash != std::string_view::npos) t.instance = rest.substr(slash + 1);
    // A colon separates the port here only when there is no "]", because the colons inside an IPv6
    // address would match as well.
    if (size_t colon = hostPort.rfind(':');
        colon != std::string_view::npos && hostPort.find(']') == std::string_view::npos) {
        t.host = hostPort.substr(0, colon);
        t.port = hostPort.substr(colon + 1);
    } else if (!hostPort.empty() && hostPort.front() == '[') {
        size_t close = hostPort.find(']');
        t.host = hostPort.substr(1, close - 1);
        if (close + 1 < hostPort.size() && hostPort[close + 1] == ':')
            t.port = hostPort.substr(close + 2);
    } else {
        t.host = hostPort;
    }
    auto params = parseQuery(query);
    if (!params) return std::unexpected(params.error());
    for (const auto& [key, value] : *params) {
        // Keys match in any letter case and unknown ones are ignored. Since the parameters are
        // read after the user info, "user id" and "password" given here replace it.
        std::string k = lower(key);
        if (k == "database")
            t.database = value;
        else if (k == "encrypt")
            t.encrypt = lower(value);
        else if (k == "user id")
            t.user = value;
        else if (k == "password")
            t.password = value;
    }
    return t;
}

// server=host[\instance][,port];user id=...;password=...;database=...
Result<SqlServerTarget> parseSqlServerAdo(std::string_view s) {
    SqlServerTarget t;
    size_t pos = 0;
    // Splits at each ";" and gives quotes no meaning, so a value cannot contain a semicolon. Keys
    // are trimmed and matched in any letter case, while values keep their spaces. Parts without
    // "=" and unknown keys are skipped.
    while (pos < s.size()) {
        size_t semi = s.find(';', pos);
        std::string_view part =
            s.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
        pos = semi == std::string_view::npos ? s.size() : semi + 1;
        size_t eq = part.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key = lower(part.substr(0, eq));
        while (!key.empty() && isSpace(key.back())) key.pop_back();
        while (!key.empty() && isSpace(key.front())) key.erase(key.begin());
        std::string value(part.substr(eq + 1));
        if (key == "server" || key == "data source" || key == "address") {
            // The port is cut off before the instance because it comes last: tcp:db1\SQL2,1444
            // loses its prefix and then gives port 1444, instance SQL2 and host db1.
            std::string_view v = value;
            if (v.starts_with("tcp:")) v.remove_prefix(4);
            if (size_t comma = v.find(','); comma != std::string_view::npos) {
                t.port = v.substr(comma + 1);
                v = v.substr(0, comma);
            }
            if (size_t backslash = v.find('\\'); backslash != std::string_view::npos) {
                t.instance = v.substr(backslash + 1);
                v = v.substr(0, backslash);
            }
            t.host = v;
        } else if (key == "port") {
            t.port = value;
        } else if (key == "user id" || key == "user" || key == "uid") {
            t.user = value;
        } else if (key == "password" || key == "pwd") {
            t.password = value;
        } else if (key == "database" || key == "initial catalog") {
            t.database = value;
        } else if (key == "encrypt") {
            t.encrypt = lower(value);
        }
    }
    return t;
}

Result<std::string> translateSqlServer(std::string_view text) {
    auto target =
        text.starts_with("sqlserver://") ? parseSqlServerUrl(text) : parseSqlServerAdo(text);
    if (!target) return std::unexpected(target.error());
    SqlServerTarget& t = *target;
    // "." is a common SQL Server shorthand for the local machine, and a missing host is treated
    // the same way.
    if (t.host.empty() || t.host == ".") t.host = "localhost";
    std::string out = "DRIVER={FreeTDS};SERVER=" +
                      odbcValue(t.instance.empty() ? t.host : t.host + "\\" + t.instance);
    if (!t.port.empty()) {
        int port = 0;
        auto [end, ec] = std::from_chars(t.port.data(), t.port.data() + t.port.size(), port);
        if (ec != std::errc() || end != t.port.data() + t.port.size() || port <= 0 || port > 65535)
            return std::unexpected(
                Error::Invalid("sqlserver connection string: bad port \"" + t.port + "\""));
        out += ";PORT=" + std::to_string(port);
    } else if (t.instance.empty()) {
        // The default port is written only without an instance name, because a named instance
        // usually listens on a port of its own, which is looked up by that name.
        out += ";PORT=1433";
    }
    if (!t.database.empty()) out += ";DATABASE=" + odbcValue(t.database);
    if (!t.user.empty()) out += ";UID=" + odbcValue(t.user);
    // The password gets braces whatever it contains; the other values get them only when a
    // character calls for it.
    if (!t.password.empty()) out += ";PWD=" + odbcValue(t.password, true);
    out += ";TDS_Version=7.4;ClientCharset=UTF-8";
    // "disable" turns encryption off, whereas "false" still asks for it but does not insist.
    // Without an encrypt setting the attribute is left out and the driver's own default applies.
    if (t.encrypt == "disable")
        out += ";Encryption=off";
    else if (t.encrypt == "false")
        out += ";Encryption=request";
    else if (t.encrypt == "true" || t.encrypt == "strict" || t.encrypt == "mandatory")
        out += ";Encryption=require";
    return out;
}

// ---------------------------------------------------------------- SQLite

Result<std::string> translateSqlite(std::string_view text) {
    std::string path = SqlitePath(text);
    if (path.empty())
        return std::unexpected(Error::Invalid("sqlite3 connection string: no database file named"));
    // SOCI's sqlite3 keywords take a double-quoted value and have no escape for a quote.
    if (path.find('"') != std::string::npos)
        return std::unexpected(Error::Invalid(
            "sqlite3 connection string: a double quote in the file name is not supported"));
    // The quotes keep a path with spaces together as one value.
    return "db=\"" + path + "\"";
}

// ---------------------------------------------------------------- masking

bool keyBoundary(std::string_view s, size_t pos) {
    // A key counts only at the start of the text or after a separator, so "password" is not
    // matched inside "sslpassword", which has its own entry in the key list.
    if (pos == 0) return true;
    char c = s[pos - 1];
    return isSpace(c) || c == ';' || c == '&' || c == '?' || c == ',';
}

// Replaces the value after "<key>=" for password-like keys.
void maskKeyValues(std::string& s) {
    static const char* keys[] = {"sslpassword", "password", "pwd", "pass", "_auth_pass"};
    // Lower-casing keeps the length, so a position found in lowered is also valid in s.
    const std::string lowered = lower(s);
    std::vector<std::pair<size_t, size_t>> spans;  // value spans to mask
    for (const char* key : keys) {
        const std::string_view k(key);
        for (size_t pos = lowered.find(k); pos != std::string::npos;
             pos = lowered.find(k, pos + 1)) {
            if (!keyBoundary(lowered, pos)) continue;
            size_t i = pos + k.size();
            while (i < s.size() && isSpace(s[i])) ++i;
            // Finding the key is not enough: "pass" also matches the start of "password", but
            // there the next character is "w" and not "=".
            if (i >= s.size() || s[i] != '=') continue;
            ++i;
            while (i < s.size() && s[i] == ' ') ++i;
            size_t start = i;
            if (i < s.size() && s[i] == '\'') {
                ++i;
                while (i < s.size() && s[i] != '\'') i += s[i] == '\\' ? 2 : 1;
                // A backslash steps over two characters, so an escaped quote does not end the
                // value. That step can go past the end of an unterminated value, hence the limit.
                // The + 1 takes in the closing quote.
                i = std::min(s.size(), i + 1);
            } else if (i < s.size() && s[i] == '{') {
                ++i;
                // A doubled "}" belongs to the value, matching what odbcValue() writes, and a
                // single one ends it.
                while (i < s.size()) {
                    if (s[i] == '}' && i + 1 < s.size() && s[i + 1] == '}')
                        i += 2;
                    else if (s[i] == '}')
                        break;
                    else
                        ++i;
                }
                i = std::min(s.size(), i + 1);
            } else {
                while (i < s.size() && !isSpace(s[i]) && s[i] != ';' && s[i] != '&') ++i;
            }
            if (i > start) spans.emplace_back(start, i);
        }
    }
    // Replacing from the back keeps the offsets of the remaining spans valid, since a mask may
    // differ in length from the value it replaces.
    std::sort(spans.begin(), spans.end(), [](auto& a, auto& b) { return a.first > b.first; });
    size_t lastStart = std::string::npos;
    for (auto [start, end] : spans) {
        if (lastStart != std::string::npos && end > lastStart) continue;  // overlapping match
        s.replace(start, end - start, secret::MaskSecret(s.substr(start, end - start)));
        lastStart = start;
    }
}

}  // namespace

std::string SqlitePath(std::string_view text) {
    std::string_view path = text;
    // Parameters are cut off only in the "file:" form: file:app.db?cache=shared gives app.db. In a
    // plain path a "?" is part of the file name.
    if (path.starts_with("file:")) {
        path.remove_prefix(5);
        path = path.substr(0, path.find('?'));
    }
    return std::string(path);
}

Result<std::string> TranslateConnectionString(Product product, std::string_view text) {
    switch (product) {
        case Product::postgres:
            return translatePostgres(text);
        case Product::mysql:
            return translateMysql(text);
        case Product::sqlserver:
            return translateSqlServer(text);
        case Product::sqlite:
            return translateSqlite(text);
    }
    // Reached only when product holds a value outside the enumerators.
    return std::unexpected(Error::Invalid("unknown database product"));
}

std::string MaskConnectionString(std::string_view text) {
    std::string s(text);
    if (size_t scheme = s.find("://"); scheme != std::string::npos) {
        // URL: the password sits between the first ":" of the user info and its "@".
        size_t start = scheme + 3;
        size_t end = s.find_first_of("/?", start);
        if (end == std::string::npos) end = s.size();
        size_t at = s.rfind('@', end == 0 ? 0 : end - 1);
        if (at != std::string::npos && at >= start) {
            // A colon after the "@" belongs to the port, so u@db:5432 is left as it is.
            size_t colon = s.find(':', start);
            if (colon != std::string::npos && colon < at)
                s.replace(colon + 1, at - colon - 1,
                          secret::MaskSecret(s.substr(colon + 1, at - colon - 1)));
        }
    } else if (size_t slash = s.rfind('/'); slash != std::string::npos) {
        // Go-style DSN: user:password@net(address)/dbname.
        size_t at = s.rfind('@', slash);
        size_t colon = s.find(':');
        if (at != std::string::npos && colon != std::string::npos && colon < at) {
            std::string_view user = std::string_view(s).substr(0, colon);
            // These characters before the first colon point to key=value text and not to a DSN.
            // For example, host=db password=a:b@c/d also has an "@" and a slash, but is left to
            // maskKeyValues().
            if (user.find_first_of("= \t;") == std::string_view::npos)
                s.replace(colon + 1, at - colon - 1,
                          secret::MaskSecret(s.substr(colon + 1, at - colon - 1)));
        }
    }
    // This runs for each form, since the query of a URL can carry a password parameter too. It
    // searches the text anew, so the replacements above do not upset its positions.
    maskKeyValues(s);
    return s;
}

}  // namespace db
