#pragma once
// PDF to one PNG image per page: {pageDir}1.png, 2.png, ... rendered by mutool
// in the sandbox (Sandbox.hpp), which sees only the PDF and the page folder.
// At most the settings' page count is rendered, each page at 96 dots per inch
// unless that would take more pixels than the settings allow, in which case
// the page is fitted into a square of that many pixels. A failed or stopped
// rendering leaves no page folder behind.
#include <cstdint>
#include <string>
#include <vector>

namespace convert {

// Renders the PDF into the page folder (made with its parents); for any ext
// but ".pdf" nothing is done and the result is true.
bool PdfToImg(const std::string& pdfPath, const std::string& pageDir, const std::string& ext);

// The two command forms: mutool from the search path, or the copy in the app
// folder run through cmd.
bool pdfToImgLinux(const std::string& pdfPath, const std::string& pageDir, const std::string& ext);
bool pdfToImgWindows(const std::string& pdfPath, const std::string& pageDir,
                     const std::string& ext);

// The renderer's arguments for the Linux form.
std::vector<std::string> mutoolArguments(const std::string& pdfPath, const std::string& pageDir,
                                         int maxPages, std::uint64_t maxPagePixels);

}  // namespace convert
