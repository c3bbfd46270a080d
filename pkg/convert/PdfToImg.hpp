#pragma once
// PDF to one PNG image per page: {pageDir}1.png, 2.png, ... rendered by mutool.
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
std::vector<std::string> mutoolArguments(const std::string& pdfPath, const std::string& pageDir);

}  // namespace convert
