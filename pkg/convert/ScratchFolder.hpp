#pragma once
// A folder of its own for one tool run, under the system's temporary folder,
// removed with whatever it holds when the run is over: a tool that fails or
// is stopped half way leaves nothing behind.
#include <expected>
#include <filesystem>
#include <string>

namespace convert {

class ScratchFolder {
  public:
    // A new, empty folder named after `purpose`.
    static std::expected<ScratchFolder, std::string> make(const std::string& purpose);

    ScratchFolder(ScratchFolder&& other) noexcept : path_(std::move(other.path_)) {
        other.path_.clear();
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder();

    const std::filesystem::path& path() const { return path_; }

  private:
    explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// Moves a finished file into place: renamed when both lie on one file system,
// else copied and the copy renamed, so that `to` never holds half a file.
std::expected<void, std::string> moveFile(const std::filesystem::path& from,
                                          const std::filesystem::path& to);

}  // namespace convert
