/*
 * Turns text sent by a client into values the upload code can use: extensions, display names,
 * meeting ids and path components, and tells which extensions an endpoint takes. The functions
 * keep no state between calls. The extension lists are compared exactly and each is written in one
 * case, so the result of fileExtension goes through lowerCase or upperCase before it is looked up.
 */
#include "pkg/upload/Names.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "lib/text/Utf8.hpp"

namespace upload {

namespace {

constexpr std::size_t kDisplayLength = 30;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

template <std::size_t N>
bool oneOf(std::string_view value, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::string fileExtension(std::string_view fileName) {
    // The last dot decides and is kept in the result: "a.tar.gz" gives ".gz", and "name." gives
    // ".".
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos) return "";
    const std::string_view ext = fileName.substr(dot);
    // A separator after the dot means that the dot belongs to a folder: "v1.2/readme" has no
    // extension.
    if (ext.find_first_of("/\\") != std::string_view::npos) return "";
    return std::string(ext);
}

std::string displayName(std::string_view fileName) {
    const std::size_t slash = fileName.find_last_of("/\\");
    if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
    const std::string ext = fileExtension(fileName);
    fileName.remove_suffix(ext.size());
    const std::string valid = text::replaceInvalid(fileName);
    // A view into `valid`, which must live until the result is copied out. Trimming follows the
    // cut, so a space on which the cut happens to end is removed too.
    std::string_view cut = text::cutStrict(valid, kDisplayLength);
    while (!cut.empty() && isSpace(cut.front())) cut.remove_prefix(1);
    while (!cut.empty() && isSpace(cut.back())) cut.remove_suffix(1);
    return std::string(cut);
}

std::optional<int32_t> parseMeetId(std::string_view text) {
    // Ten digits are enough for the largest id, 2147483647. Leading zeros count as well, so
    // "00000000007" with its eleven digits is refused.
    if (text.empty() || text.size() > 10) return std::nullopt;
    // Needed because from_chars on its own would accept a leading "-" and stop quietly at the
    // first character that is no digit.
    if (!std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    int32_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // Ten digits can still be too large: "3000000000" passes the checks above and is reported as
    // out of range here.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

bool isPlainComponent(std::string_view text) {
    // The explicit length 3 keeps the NUL in the searched set; without it the literal would end
    // before the NUL.
    return !text.empty() && text.size() <= 255 && text != "." && text != ".." &&
           text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string lowerCase(std::string_view text) {
    std::string out(text);
    // The cast matters for bytes above 127: as a negative char they would be outside what tolower
    // accepts.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string upperCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool isPresentationExt(std::string_view lowerExt) {
    static constexpr std::array<std::string_view, 4> kList = {".pdf", ".png", ".jpg", ".jpeg"};
    return oneOf(lowerExt, kList);
}

bool isConvertibleExt(std::string_view lowerExt) {
    static constexpr std::array<std::string_view, 16> kList = {
        ".docx", ".doc", ".odt",  ".txt", ".rtf", ".xml", ".xlsx", ".xls",
        ".ods",  ".csv", ".pptx", ".ppt", ".odp", ".vsd", ".odg",  ".html"};
    return oneOf(lowerExt, kList);
}

bool isOfficeExt(std::string_view upperExt) {
    static constexpr std::array<std::string_view, 16> kList = {
        ".DOCX", ".DOC", ".DOT", ".ODT", ".FODT", ".RTF",  ".TXT", ".PPTX",
        ".PPT",  ".PPS", ".POT", ".ODP", ".FODP", ".XLSX", ".ODS", ".FODS"};
    return oneOf(upperExt, kList);
}

}  // namespace upload
