/*
 * Scans JSON text by position instead of building a tree, so a member's value can be handed back
 * as a view of the caller's own bytes. FindMember walks the top-level members with the skip
 * helpers, which take a position and return the one just past what they skipped. The scan checks
 * little of the grammar and relies on text that has already been validated. The append functions
 * work in the other direction and leave escaping and validation to nlohmann::json.
 */
#include "lib/realtime/JsonText.hpp"

#include <nlohmann/json.hpp>

namespace realtime::json {

namespace {

size_t skipSpace(std::string_view s, size_t pos) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r'))
        ++pos;
    return pos;
}

// End of the string literal starting at pos (pos at the opening quote).
size_t skipString(std::string_view s, size_t pos) {
    ++pos;
    while (pos < s.size()) {
        if (s[pos] == '\\') {
            pos += 2;
            continue;
        }
        if (s[pos] == '"') return pos + 1;
        ++pos;
    }
    // A trailing backslash can push pos one past the end, hence the size and not pos.
    return s.size();
}

// End of the value starting at pos, for valid JSON text.
size_t skipValue(std::string_view s, size_t pos) {
    if (pos >= s.size()) return pos;
    const char c = s[pos];
    if (c == '"') return skipString(s, pos);
    if (c == '{' || c == '[') {
        // One counter serves braces and brackets, since valid text nests them properly. Strings
        // are skipped whole so that a brace inside one isn't counted: {"a":[1,"}"]} goes through
        // depths 1, 2, 1, 0 and ends at 13.
        int depth = 0;
        while (pos < s.size()) {
            const char d = s[pos];
            if (d == '"') {
                pos = skipString(s, pos);
                continue;
            }
            if (d == '{' || d == '[') ++depth;
            if (d == '}' || d == ']') {
                --depth;
                if (depth == 0) return pos + 1;
            }
            ++pos;
        }
        return s.size();
    }
    // Numbers, true, false and null have no closing mark, so they run up to the next delimiter or
    // the end of the text.
    while (pos < s.size() && s[pos] != ',' && s[pos] != '}' && s[pos] != ']' && s[pos] != ' ' &&
           s[pos] != '\t' && s[pos] != '\n' && s[pos] != '\r')
        ++pos;
    return pos;
}

bool keyEquals(std::string_view literal, std::string_view key) {
    // literal includes its quotes
    const std::string_view inner = literal.substr(1, literal.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return inner == key;
    const auto decoded = nlohmann::json::parse(literal, nullptr, false);
    return decoded.is_string() && decoded.get_ref<const std::string&>() == key;
}

}  // namespace

std::optional<std::string_view> FindMember(std::string_view s, std::string_view key) {
    size_t pos = skipSpace(s, 0);
    if (pos >= s.size() || s[pos] != '{') return std::nullopt;
    pos = skipSpace(s, pos + 1);
    std::optional<std::string_view> found;
    while (pos < s.size() && s[pos] == '"') {
        const size_t keyEnd = skipString(s, pos);
        const std::string_view literal = s.substr(pos, keyEnd - pos);
        pos = skipSpace(s, keyEnd);
        if (pos >= s.size() || s[pos] != ':') return std::nullopt;
        pos = skipSpace(s, pos + 1);
        const size_t valueEnd = skipValue(s, pos);
        // Doesn't stop at a match, because a later duplicate has to replace it: {"a":1,"a":2}
        // yields 2 for a.
        if (keyEquals(literal, key)) found = s.substr(pos, valueEnd - pos);
        pos = skipSpace(s, valueEnd);
        if (pos < s.size() && s[pos] == ',') pos = skipSpace(s, pos + 1);
    }
    return found;
}

void AppendString(std::string& out, std::string_view value) {
    bool plain = true;
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up leave the fast path too, as their UTF-8 has yet to be checked.
        if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    }
    if (plain) {
        out.push_back('"');
        out.append(value);
        out.push_back('"');
        return;
    }
    // Indent -1 keeps the output on one line, false leaves non-ASCII characters unescaped, and the
    // replace handler stops dump from throwing on invalid UTF-8.
    out += nlohmann::json(std::string(value))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool IsValidJson(std::string_view text) {
    return nlohmann::json::accept(text);
}

void AppendPayload(std::string& out, std::string_view data) {
    if (!IsValidJson(data)) {
        AppendString(out, data);
        return;
    }
    // A line break in valid JSON is insignificant whitespace (inside strings it
    // must be escaped), but it would end the line of the framing.
    if (data.find_first_of("\r\n") == std::string_view::npos) {
        out.append(data);
        return;
    }
    for (const char c : data) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
}

}  // namespace realtime::json
