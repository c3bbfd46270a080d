/*
 * Asks mutool for the page count a PDF declares and compares it with the configured limit.
 * pdfPageCount runs the tool and picks the number out of its captured text; checkPageCount turns
 * that number into a pass or a refusal.
 */
#include "pkg/convert/PdfPageCount.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <sstream>

#include "pkg/convert/Tools.hpp"
#include "pkg/logger/Log.hpp"

namespace convert {

namespace {

// The last line that is a plain number (the tool's warnings come first).
std::optional<int> lastNumberLine(const std::string& output) {
    std::optional<int> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // Trailing blanks and a carriage return are dropped first, so "12 \r" counts as 12, while
        // " 12", "-3" and "12 pages" are skipped.
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
            line.pop_back();
        if (line.empty() ||
            !std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isdigit(c); }))
            continue;
        int value = 0;
        // A number too large for int is reported as an error, so such a line leaves the previous
        // find in place.
        const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
        if (error == std::errc() && end == line.data() + line.size()) found = value;
    }
    return found;
}

}  // namespace

std::expected<int, std::string> pdfPageCount(const std::string& pdfPath) {
    std::error_code ec;
    const std::string pdf = std::filesystem::absolute(pdfPath, ec).string();
    // Leads from the trailer through the catalogue to the root of the page tree, whose Count entry
    // holds the total, so no page has to be drawn.
    auto run = runTool("mutool", {"show", pdf, "trailer/Root/Pages/Count"},
                       SandboxView{.readOnly = {pdf}});
    if (!run) return std::unexpected(run.error());
    if (!run->ok()) return std::unexpected(run->errorText() + ": " + run->output);
    const auto count = lastNumberLine(run->output);
    if (!count) return std::unexpected("no page count: " + run->output);
    return *count;
}

std::expected<void, std::string> checkPageCount(const std::string& pdfPath) {
    const auto count = pdfPageCount(pdfPath);
    if (!count) {
        LOG("pages of ", pdfPath, " not counted: ", count.error());
        return {};
    }
    const int limit = conversionLimits().maxPages;
    // The limit itself is still allowed: with 500, a PDF of 500 pages passes and one of 501 is
    // refused.
    if (*count > limit)
        return std::unexpected(pdfPath + " has " + std::to_string(*count) +
                               " pages, more than the " + std::to_string(limit) + " allowed");
    return {};
}

}  // namespace convert
