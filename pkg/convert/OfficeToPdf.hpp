#pragma once
// Office document to PDF with the office suite's command-line converter:
// {dir}{pid}{ext} becomes {dir}{pid}.pdf. Each run gets a user profile folder
// that no other run uses at the same time: two suites started on one profile
// collide and one of them fails. The suite runs in the sandbox (Sandbox.hpp)
// seeing only the document, its profile and an empty output folder of its own;
// the PDF is moved into place only when the run succeeded, so a failed or
// stopped run leaves no partial PDF.
#include <expected>
#include <string>
#include <vector>

namespace convert {

// The converter filter for a lower-case extension with its dot.
std::string officeFilter(const std::string& ext);

// The converter's path for the platform ("linux", "win").
std::string officeExecutable(const std::string& platform);

// The converter's arguments: the profile folder's option, then the nine of
// the conversion itself (the PDF goes into `outDir`, named after the input).
std::vector<std::string> officeArguments(const std::string& input, const std::string& outDir,
                                         const std::string& ext, const std::string& profileUrl);

// Converts; the error carries the tool's failure and its output.
std::expected<void, std::string> officeToPdfConvert(const std::string& dir, const std::string& pid,
                                                    const std::string& ext);

}  // namespace convert
