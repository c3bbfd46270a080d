/*
 * Finds a content type in two independent ways: from a file extension through a fixed table, or
 * from the leading bytes through an ordered series of signature tests. typeByExtension returns an
 * empty string for an extension it does not know, while sniffContentType ends in a general text or
 * binary type and so has an answer for any input. The signature tests rest on small matchers for a
 * plain prefix, a prefix under a mask, an HTML tag and an MP4 header.
 */
#include "lib/http/ContentType.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>

namespace http {

namespace {

// Built on the first call and shared from then on. Keys must be lower case and start with the dot,
// because typeByExtension lowers its argument before the lookup.
const std::unordered_map<std::string, std::string>& extensionTable() {
    static const std::unordered_map<std::string, std::string> table = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
        {".ico", "image/vnd.microsoft.icon"},
        {".txt", "text/plain; charset=utf-8"},
        {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".eot", "application/vnd.ms-fontobject"},
        {".mp3", "audio/mpeg"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
        {".ogg", "audio/ogg"},
        {".wav", "audio/wav"},
        {".zip", "application/zip"},
        {".gz", "application/gzip"},
        {".csv", "text/csv; charset=utf-8"},
        {".md", "text/markdown; charset=utf-8"},
        {".bmp", "image/bmp"},
        {".tif", "image/tiff"},
        {".tiff", "image/tiff"},
        {".doc", "application/msword"},
        {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {".xls", "application/vnd.ms-excel"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {".ppt", "application/vnd.ms-powerpoint"},
        {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {".odt", "application/vnd.oasis.opendocument.text"},
        {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
        {".odp", "application/vnd.oasis.opendocument.presentation"},
    };
    return table;
}

// Narrower than std::isspace, which also accepts the vertical tab.
bool isWhitespace(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

bool isTagTerminator(unsigned char c) {
    return c == ' ' || c == '>';
}

// substr clips at the end of the data, so data shorter than the prefix simply compares unequal.
bool startsWith(std::string_view data, std::string_view prefix) {
    return data.substr(0, prefix.size()) == prefix;
}

// Case-insensitive HTML signature after leading white space, followed by a
// space or ">".
bool htmlSignature(std::string_view data, std::string_view tag) {
    size_t i = 0;
    while (i < data.size() && isWhitespace(data[i])) ++i;
    data = data.substr(i);
    // The extra byte is the terminator read at the end of the function.
    if (data.size() < tag.size() + 1) return false;
    for (size_t k = 0; k < tag.size(); ++k) {
        unsigned char a = data[k];
        unsigned char b = tag[k];
        // Only capital letters in the tag fold the data, so tags must be given in upper case;
        // "<h1>" then matches "<H1", with the other characters compared exactly.
        if (b >= 'A' && b <= 'Z') a = static_cast<unsigned char>(std::toupper(a));
        if (a != b) return false;
    }
    // Without this check "<B" would also match "<BLOCKQUOTE>".
    return isTagTerminator(data[tag.size()]);
}

// Signature with a mask: (data[i] & mask[i]) == pattern[i].
bool masked(std::string_view data, std::string_view mask, std::string_view pattern,
            bool skipWhitespace) {
    if (skipWhitespace) {
        size_t i = 0;
        while (i < data.size() && isWhitespace(data[i])) ++i;
        data = data.substr(i);
    }
    if (data.size() < pattern.size()) return false;
    // The mask must be at least as long as the pattern. A zero in both accepts any byte at that
    // place.
    for (size_t i = 0; i < pattern.size(); ++i)
        if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
            static_cast<unsigned char>(pattern[i]))
            return false;
    return true;
}

using namespace std::string_view_literals;

bool isMp4(std::string_view data) {
    if (data.size() < 12) return false;
    uint32_t boxSize = uint32_t(uint8_t(data[0])) << 24 | uint32_t(uint8_t(data[1])) << 16 |
                       uint32_t(uint8_t(data[2])) << 8 | uint8_t(data[3]);
    // The whole first box must lie within the data. sniffContentType passes at most 512 bytes, so
    // a longer box is not recognised.
    if (data.size() < boxSize || boxSize % 4 != 0) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    // Brands are four bytes each. A box of 24 bytes is checked at 8, 16 and 20, and "mp42" passes
    // on its first three characters.
    for (size_t st = 8; st < boxSize; st += 4) {
        if (st == 12) continue;  // minor version
        if (data.substr(st, 3) == "mp4") return true;
    }
    return false;
}

// Control bytes that plain text does not use. Tab, line feed, form feed, carriage return and
// escape are left out, and so are bytes from 0x80 up, which lets UTF-8 text pass.
bool isBinaryByte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

// The argument includes its dot: ".PNG" gives image/png, while "png" gives an empty string.
std::string typeByExtension(std::string_view extension) {
    std::string lower(extension);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto it = extensionTable().find(lower);
    return it == extensionTable().end() ? std::string() : it->second;
}

std::string sniffContentType(std::string_view data) {
    // Bounds the work; a binary byte after the first 512 has no influence on the result.
    data = data.substr(0, 512);
    static constexpr std::array kHtmlTags = {"<!DOCTYPE HTML"sv,
                                             "<HTML"sv,
                                             "<HEAD"sv,
                                             "<SCRIPT"sv,
                                             "<IFRAME"sv,
                                             "<H1"sv,
                                             "<DIV"sv,
                                             "<FONT"sv,
                                             "<TABLE"sv,
                                             "<A"sv,
                                             "<STYLE"sv,
                                             "<TITLE"sv,
                                             "<B"sv,
                                             "<BODY"sv,
                                             "<BR"sv,
                                             "<P"sv,
                                             "<!--"sv};
    // The order of the tags does not matter, as they all give the same type.
    for (auto tag : kHtmlTags)
        if (htmlSignature(data, tag)) return "text/html; charset=utf-8";
    if (masked(data, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true)) return "text/xml; charset=utf-8";
    if (startsWith(data, "%PDF-")) return "application/pdf";
    if (startsWith(data, "%!PS-Adobe-")) return "application/postscript";
    // The byte order marks must be tested before the binary scan at the end, because UTF-16 text
    // usually contains zero bytes and would be taken for binary there.
    if (startsWith(data, "\xFE\xFF"sv)) return "text/plain; charset=utf-16be";
    if (startsWith(data, "\xFF\xFE"sv)) return "text/plain; charset=utf-16le";
    if (startsWith(data, "\xEF\xBB\xBF"sv)) return "text/plain; charset=utf-8";
    // The sv suffix keeps the zero bytes. Passed as a plain C string, this prefix would be empty
    // and match any data.
    if (startsWith(data, "\x00\x00\x01\x00"sv) || startsWith(data, "\x00\x00\x02\x00"sv))
        return "image/x-icon";
    if (startsWith(data, "BM")) return "image/bmp";
    if (startsWith(data, "GIF87a") || startsWith(data, "GIF89a")) return "image/gif";
    // Bytes 4 to 7 hold the chunk length, which differs per file, so the mask blanks them. The
    // name after them tells WebP from the AVI and WAVE tests below.
    if (masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
               "RIFF\x00\x00\x00\x00WEBPVP"sv, false))
        return "image/webp";
    if (startsWith(data, "\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
    if (startsWith(data, "\xFF\xD8\xFF"sv)) return "image/jpeg";
    // The letter A is written as \x41 because a hex escape takes in all hex digits that follow it:
    // \x00A would be one character. The AVI pattern below does the same.
    if (masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
               "FORM\x00\x00\x00\x00\x41IFF"sv, false))
        return "audio/aiff";
    if (startsWith(data, "ID3")) return "audio/mpeg";
    if (startsWith(data, "OggS\x00"sv)) return "application/ogg";
    if (startsWith(data, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
    if (masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
               "RIFF\x00\x00\x00\x00\x41VI "sv, false))
        return "video/avi";
    if (masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
               "RIFF\x00\x00\x00\x00WAVE"sv, false))
        return "audio/wave";
    if (isMp4(data)) return "video/mp4";
    if (startsWith(data, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
    // Only the letters LP count here, and they come after a long run of ignored bytes; data that
    // ends before them fails the length test in masked.
    if (masked(
            data,
            "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
            "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
            false))
        return "application/vnd.ms-fontobject";
    if (startsWith(data, "\x00\x01\x00\x00"sv)) return "font/ttf";
    if (startsWith(data, "OTTO")) return "font/otf";
    if (startsWith(data, "ttcf")) return "font/collection";
    if (startsWith(data, "wOFF")) return "font/woff";
    if (startsWith(data, "wOF2")) return "font/woff2";
    if (startsWith(data, "\x1F\x8B\x08"sv)) return "application/x-gzip";
    // Office files such as .docx are ZIP archives too and get this type here; only the extension
    // table tells them apart.
    if (startsWith(data, "PK\x03\x04"sv)) return "application/zip";
    if (startsWith(data, "Rar!\x1A\x07\x00"sv) || startsWith(data, "Rar!\x1A\x07\x01\x00"sv))
        return "application/x-rar-compressed";
    if (startsWith(data, "\x00\x61\x73\x6D"sv)) return "application/wasm";
    // Runs last, since many of the formats above contain such bytes. Empty data has none and is
    // reported as text.
    for (unsigned char c : data)
        if (isBinaryByte(c)) return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

}  // namespace http
