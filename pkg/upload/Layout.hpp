#pragma once
// Where uploads are stored: everything under "./up/" (relative to the working
// directory). Folder names come from decimal meeting ids, checked path
// components and fresh unique ids only, so nothing is ever written elsewhere.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace upload {

inline constexpr const char* kRoot = "./up/";

// "./up/pdf/{meetId}/"
std::string pdfDir(int32_t meetId);
// "./up/office/{meetId}/"
std::string officeDir(int32_t meetId);
// "./up/awb/{meetId}/{fileId}/" (both plain components)
std::string awbDir(const std::string& meetId, const std::string& fileId);
// "./up/incoming/": where request bodies spill their file parts; never served.
std::string spillDir();

// Makes the folder and its parents (0777 before the umask).
std::expected<void, std::string> makeDir(const std::string& dir);

// Moves a spilled part to its place (a file of the same name is replaced),
// copying when the two lie on different file systems.
std::expected<void, std::string> placeFile(const std::filesystem::path& spilled,
                                           const std::string& destination);

}  // namespace upload
