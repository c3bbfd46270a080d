#pragma once
// Shared by the conversion tests: the upload fixtures and a temporary folder
// of one test, removed with its content.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <unistd.h>

namespace converttest {

namespace fs = std::filesystem;

inline fs::path fixture(const std::string& name) {
    const char* source = std::getenv("CONVOKE_SOURCE_DIR");
    return fs::path(source ? source : ".") / "tests/integration/files/fixtures" / name;
}

class TempDir {
  public:
    TempDir() {
        path_ = fs::temp_directory_path() /
                ("convert-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string dir() const { return path_.string() + "/"; }
    // Writes the file and returns its path.
    std::string write(const std::string& name, const std::string& content) const {
        std::ofstream(path_ / name, std::ios::binary) << content;
        return (path_ / name).string();
    }
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(path_))
            out.insert(entry.path().filename().string());
        return out;
    }

  private:
    static inline int counter_ = 0;
    fs::path path_;
};

}  // namespace converttest
