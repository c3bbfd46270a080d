#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/logging/ConsoleAndFileSink.hpp"
#include "lib/logging/Outputs.hpp"
#include "pkg/logger/CommandLine.hpp"
#include "pkg/logger/Log.hpp"

namespace logger {

namespace {
std::mutex pathMutex;
std::string logPath;
constexpr const char* kLogDir = "./up/logger/";

// The unnamed file PrepareFile() opened in the log directory, for Init() to
// give its name: nothing appears in the directory before Init(), as always.
int preparedFd = -1;

// Names the unnamed file `fd` as `path`, replacing an earlier log of that
// name. Needs no further descriptor.
std::FILE* nameAndOpen(int fd, const std::string& path) {
    ::unlink(path.c_str());
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return nullptr;
    return ::fdopen(fd, "ab");
}

// Creates or truncates `path` (0666 before the process mask), opened for appending.
std::FILE* openTruncated(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "ab");
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

}  // namespace

std::string GetFilenameDate() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // 12-hour clock without AM/PM: names repeat twice a day, as they always have.
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "file-%m-%d-%Y-%I-%M.log", &local);
    return buffer;
}

std::string CurrentLogPath() {
    std::lock_guard lock(pathMutex);
    return logPath;
}

void PrepareFile() {
    std::error_code ec;
    std::filesystem::create_directories(kLogDir, ec);
    if (ec) return;  // Init() says why
    int fd = ::open(kLogDir, O_TMPFILE | O_RDWR | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;  // Init() opens the file by name then
    std::lock_guard lock(pathMutex);
    if (preparedFd >= 0) ::close(preparedFd);
    preparedFd = fd;
}

bool Init() {
    std::error_code ec;
    std::filesystem::create_directories(kLogDir, ec);
    if (ec) {
        LOG("cannot create log directory", kLogDir, ec.message());
        return false;
    }
    std::string path = std::string(kLogDir) + GetFilenameDate();
    LOG("log path : ", path);
    ParseCommandLineOrExit();

    int prepared = -1;
    {
        std::lock_guard lock(pathMutex);
        prepared = std::exchange(preparedFd, -1);
    }
    std::FILE* file = prepared >= 0 ? nameAndOpen(prepared, path) : nullptr;
    if (file == nullptr && prepared >= 0) ::close(prepared);
    if (file == nullptr) file = openTruncated(path);
    if (file == nullptr) {
        LOG("cannot open log file", path,
            std::error_code(errno, std::generic_category()).message());
        return false;
    }
    try {
        logging::replaceOutputs({std::make_shared<logging::ConsoleAndFileSink>(file)});
    } catch (const std::exception& e) {
        LOG("cannot open log file", path, e.what());
        return false;
    }
    {
        std::lock_guard lock(pathMutex);
        logPath = path;
    }
    return true;
}

}  // namespace logger
