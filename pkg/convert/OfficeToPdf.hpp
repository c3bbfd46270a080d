#pragma once
// Office document to PDF with the office suite's command-line converter:
// {dir}{pid}{ext} becomes {dir}{pid}.pdf. Each run gets a user profile folder
// that no other run uses at the same time: two suites started on one profile
// collide and one of them fails.
#include <expected>
#include <string>
#include <vector>

namespace convert {

// The converter filter for a lower-case extension with its dot.
std::string officeFilter(const std::string& ext);

// The converter's path for the platform ("linux", "win").
std::string officeExecutable(const std::string& platform);

// The converter's arguments: the profile folder's option, then the nine of
// the conversion itself.
std::vector<std::string> officeArguments(const std::string& dir, const std::string& pid,
                                         const std::string& ext, const std::string& profileUrl);

// Converts; the error carries the tool's failure and its output.
std::expected<void, std::string> officeToPdfConvert(const std::string& dir, const std::string& pid,
                                                    const std::string& ext);

}  // namespace convert
