#pragma once
// How many pages a PDF has, as the renderer counts them, read by mutool in the
// sandbox before anything is rendered, so that an upload with more pages than
// the settings allow is refused instead of rendered.
#include <expected>
#include <string>

namespace convert {

// The page count; an error when the PDF cannot be read.
std::expected<int, std::string> pdfPageCount(const std::string& pdfPath);

// An error naming the count when the PDF has more pages than the settings'
// upload_file.convert_max_pages. A PDF whose pages cannot be counted passes:
// its rendering fails on its own, and never renders more pages than that.
std::expected<void, std::string> checkPageCount(const std::string& pdfPath);

}  // namespace convert
