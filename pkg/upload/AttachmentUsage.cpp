/*
 * Walks one meeting's attachment folder to total its files and bytes, and hands out the one
 * process-wide lock that covers the time from such a count until the new file is placed.
 */
#include "pkg/upload/AttachmentUsage.hpp"

#include <filesystem>
#include <string>

#include "pkg/upload/Layout.hpp"

namespace upload {

AttachmentUsage attachmentUsage(int32_t meetId) {
    namespace fs = std::filesystem;
    AttachmentUsage usage;
    std::error_code error;
    const fs::path dir = std::string(kRoot) + "awb/" + std::to_string(meetId);
    // A folder that does not exist yet sets the error at once, so a meeting without attachments
    // counts as zero.
    for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end;
         it.increment(error)) {
        // Separate from the walk's own error, so that a file that vanishes meanwhile is skipped
        // without ending the loop.
        std::error_code entryError;
        if (!it->is_regular_file(entryError)) continue;
        const auto size = it->file_size(entryError);
        if (entryError) continue;
        ++usage.files;
        usage.bytes += static_cast<int64_t>(size);
    }
    return usage;
}

std::mutex& attachmentPlacing() {
    static std::mutex placing;
    return placing;
}

}  // namespace upload
