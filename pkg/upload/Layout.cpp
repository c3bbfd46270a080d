/*
 * Builds the upload folder paths under kRoot and does the two disk steps of storing: making a
 * folder and moving a spilled file into it. The path builders only join strings and create
 * nothing, so makeDir has to run before placeFile. Both steps return the system's message when
 * they fail.
 */
#include "pkg/upload/Layout.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <sys/stat.h>

namespace upload {

std::string pdfDir(int32_t meetId) {
    return std::string(kRoot) + "pdf/" + std::to_string(meetId) + "/";
}

std::string officeDir(int32_t meetId) {
    return std::string(kRoot) + "office/" + std::to_string(meetId) + "/";
}

// Joins both arguments as they are, so they must already be plain components in the sense of
// isPlainComponent.
std::string awbDir(const std::string& meetId, const std::string& fileId) {
    return std::string(kRoot) + "awb/" + meetId + "/" + fileId + "/";
}

std::string spillDir() {
    return std::string(kRoot) + "incoming/";
}

std::expected<void, std::string> makeDir(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // A folder that already exists is no error, so this can be called before each upload.
    if (ec) return std::unexpected(ec.message());
    return {};
}

std::expected<void, std::string> placeFile(const std::filesystem::path& spilled,
                                           const std::string& destination) {
    std::error_code ec;
    std::filesystem::rename(spilled, destination, ec);
    if (!ec) return {};
    // A rename cannot cross file systems; that one error goes on to the copy, while others are
    // returned.
    if (ec != std::errc::cross_device_link) return std::unexpected(ec.message());
    std::filesystem::copy_file(spilled, destination,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(ec.message());
    // The file is in place by now, so a spilled copy that cannot be removed is not reported as a
    // failure.
    std::filesystem::remove(spilled, ec);
    return {};
}

}  // namespace upload
