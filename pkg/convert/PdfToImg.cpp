/*
 * Renders a PDF to page images with mutool and reports success as a bool. PdfToImg makes the page
 * folder, picks the platform's command form and deletes the folder again when rendering fails.
 * Both forms end in runRenderer, which logs the command and its outcome.
 */
#include "pkg/convert/PdfToImg.hpp"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "pkg/convert/Tools.hpp"
#include "pkg/logger/Log.hpp"

namespace convert {

namespace {

namespace fs = std::filesystem;

// Folds a tool that gave no result and a run that ended badly into one false; the details go to
// the log only.
bool runRenderer(const std::string& program, const std::vector<std::string>& args,
                 const SandboxView& view) {
    LOG(commandLine(program, args));
    auto run = runTool(program, args, view);
    if (!run) {
        LOG_ERROR(run.error(), ": ");
        return false;
    }
    if (!run->ok()) {
        LOG_ERROR(run->errorText(), ": ", run->output);
        return false;
    }
    LOG("Completed ", run->output);
    return true;
}

// The side of the square a page image must fit in; whole pixels, so that
// side * side never passes the limit.
std::uint64_t squareSide(std::uint64_t pixels) {
    // A double holds integers exactly only up to 2^53, so the root of a large value can be
    // slightly off, and the two loops correct it. 16777216 gives 4096; 20 gives 4, as 16 fits and
    // 25 does not.
    auto side = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(pixels)));
    while (side * side > pixels) --side;
    while ((side + 1) * (side + 1) <= pixels) ++side;
    return std::max<std::uint64_t>(side, 1);
}

}  // namespace

std::vector<std::string> mutoolArguments(const std::string& pdfPath, const std::string& pageDir,
                                         int maxPages, std::uint64_t maxPagePixels) {
    // The default limit of 16777216 pixels gives a side of 4096. An A4 page is about 794 by 1122
    // pixels at 96 dpi and keeps its scale; a page 50 inches wide would need 4800 and is shrunk.
    const std::string side = std::to_string(squareSide(maxPagePixels));
    // With -r, -w and -h are maxima: a page that fits is drawn at 96 dpi.
    return {"draw",  "-q",
            "-r",    "96",
            "-w",    side,
            "-h",    side,
            "-o",    pageDir + "%d.png",
            pdfPath, "1-" + std::to_string(maxPages)};
}

bool PdfToImg(const std::string& pdfPath, const std::string& pageDir, const std::string& ext) {
    if (ext != ".pdf") return true;
    std::error_code ec;
    fs::create_directories(pageDir, ec);
    if (ec) {
        LOG_ERROR("creating ", pageDir, ": ", ec.message());
        return false;
    }
    const bool rendered = platform() == "win" ? pdfToImgWindows(pdfPath, pageDir, ext)
                                              : pdfToImgLinux(pdfPath, pageDir, ext);
    // The whole folder goes, whatever else it held, so pageDir must be used for this PDF's pages
    // alone.
    if (!rendered) {
        // Pages of a failed rendering would only be found and counted later.
        fs::remove_all(pageDir, ec);
        LOG("removed the partial page images of ", pdfPath);
    }
    return rendered;
}

bool pdfToImgLinux(const std::string& pdfPath, const std::string& pageDir, const std::string&) {
    LOG("start convert pdf in linux ");
    std::error_code ec;
    const std::string pdf = fs::absolute(pdfPath, ec).string();
    // absolute() keeps a trailing slash, and pageDir needs one because the file pattern is
    // appended as text: "pages/7/" ends as "pages/7/%d.png", without it as "pages/7%d.png".
    const std::string pages = fs::absolute(pageDir, ec).string();
    const ConversionLimits limits = conversionLimits();
    return runRenderer("mutool", mutoolArguments(pdf, pages, limits.maxPages, limits.maxPagePixels),
                       SandboxView{.readOnly = {pdf}, .writable = {pages}});
}

bool pdfToImgWindows(const std::string& pdfPath, const std::string& pageDir, const std::string&) {
    const std::string pattern = pageDir + "%d.png";
    LOG(pattern, pdfPath);
    return runRenderer("cmd", {"/C", R"(.\app\mutool convert -o )", pattern, pdfPath},
                       SandboxView{.readOnly = {pdfPath}, .writable = {pageDir}});
}

}  // namespace convert
