/*
 * Makes temporary folders that delete themselves and moves finished files out of them, which has
 * to happen before the folder object dies.
 */
#include "pkg/convert/ScratchFolder.hpp"

#include <cstdlib>
#include <cstring>

namespace convert {

namespace fs = std::filesystem;

std::expected<ScratchFolder, std::string> ScratchFolder::make(const std::string& purpose) {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return std::unexpected("temporary folder: " + ec.message());
    // mkdtemp replaces the six X in place, so the name must be a writable string; the new folder
    // is open to its owner only.
    std::string name = (base / ("convoke-" + purpose + "-XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr)
        return std::unexpected("making " + name + ": " + std::strerror(errno));
    return ScratchFolder(fs::path(name));
}

ScratchFolder::~ScratchFolder() {
    // A moved-from object has an empty path and owns nothing.
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::expected<void, std::string> moveFile(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return {};
    // Only a move between file systems is retried as a copy.
    if (ec != std::errc::cross_device_link)
        return std::unexpected("moving " + from.string() + ": " + ec.message());
    // The copy is written beside the target, "a1.pdf" as "a1.pdf.partial", so that the final step
    // is again a plain rename. The source stays behind for its owner to remove.
    const fs::path partial = to.string() + ".partial";
    fs::copy_file(from, partial, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(partial, to, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        return std::unexpected("copying " + from.string() + ": " + ec.message());
    }
    return {};
}

}  // namespace convert
