/*
 * Runs ffmpeg over a recording's parts into a hidden file beside the target, then renames that
 * file to the ordered name. finishParts first sorts out parts without content and deletes them,
 * then lists the rest for ffmpeg in their recorded order. The listed parts are deleted only after
 * the rename has succeeded, so until then the recording still exists in them.
 */
#include "recorder/Finish.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "lib/process/CapturedRun.hpp"
#include "recorder/CommandLines.hpp"

namespace recorder {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> partsWithContent(const std::vector<std::string>& parts) {
    std::vector<std::string> kept;
    for (const auto& part : parts) {
        std::error_code ec;
        // On an error file_size returns the largest uintmax_t, which is above 0, so only the ec
        // test keeps a missing part out.
        if (fs::file_size(part, ec) > 0 && !ec) kept.push_back(part);
    }
    return kept;
}

// For the target talk.mp4, three parts become talk.mp4, talk-2.mp4 and talk-3.mp4.
void keepPartsAsTheyAre(const std::vector<std::string>& parts, const std::string& target) {
    std::error_code ec;
    for (size_t i = 0; i < parts.size(); ++i)
        fs::rename(parts[i], i == 0 ? target : numberedName(target, static_cast<int>(i) + 1), ec);
}

}  // namespace

std::string numberedName(const std::string& target, int number) {
    const std::string stem =
        target.ends_with(".mp4") ? target.substr(0, target.size() - 4) : target;
    return stem + "-" + std::to_string(number) + ".mp4";
}

std::expected<void, std::string> finishParts(const std::string& ffmpeg,
                                             const std::vector<std::string>& parts,
                                             const std::string& target, const std::string& workDir,
                                             int logFd) {
    const std::vector<std::string> kept = partsWithContent(parts);
    std::error_code ec;
    for (const auto& part : parts)
        if (std::find(kept.begin(), kept.end(), part) == kept.end()) fs::remove(part, ec);
    if (kept.empty()) return std::unexpected("nothing was recorded");

    const std::string listFile = workDir + "/parts.txt";
    {
        // The inner block closes the list, and so flushes it, before ffmpeg reads it.
        std::ofstream list(listFile);
        for (const auto& part : kept) list << "file '" << fs::absolute(part).string() << "'\n";
    }
    const fs::path targetPath(target);
    // For talk.mp4 this is .talk.mp4.finishing in the same folder, so the rename stays within one
    // file system. checkFileName refuses a leading dot, so no ordered name can equal it.
    const std::string finishing =
        (targetPath.parent_path() / ("." + targetPath.filename().string() + ".finishing")).string();
    process::RunOptions options;
    options.timeLimit = std::chrono::minutes(10);
    options.searchPath = true;
    auto run = process::runCaptured(ffmpeg, finishArgs(kept, listFile, finishing), options);
    if (run && run->ok()) {
        fs::rename(finishing, target, ec);
        if (!ec) {
            for (const auto& part : kept) fs::remove(part, ec);
            return {};
        }
    }
    if (logFd >= 0 && run) (void)!write(logFd, run->output.data(), run->output.size());
    fs::remove(finishing, ec);
    keepPartsAsTheyAre(kept, target);
    return std::unexpected((run ? run->errorText() : run.error()) +
                           "; the recorded parts are kept as they were written, each playable");
}

}  // namespace recorder
