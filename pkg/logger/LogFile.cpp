#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "pkg/logger/CommandLine.hpp"
#include "pkg/logger/LineFormat.hpp"
#include "pkg/logger/Log.hpp"

namespace logger {

namespace detail_sinks {
void replaceSinks(std::vector<spdlog::sink_ptr> sinks);
}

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

// Standard output and the log file carry the same lines: each line is
// formatted once, into one buffer that both are written from. Writing every
// line at once costs a system call per line, which request paths that log
// each request cannot afford at tens of thousands of requests a second. So
// standard output is written after a line only while lines are rare (a budget
// of kImmediateBurst lines, refilled at kImmediatePerSecond): a reader of a
// quiet server sees each line at once, a busy server writes its lines in
// batches at the log's periodic flush (Log.cpp) or when kBatchLimit bytes are
// waiting. The file is written at those times only.
//
// Reached only through the log's fan-out sink, whose lock already serialises
// every call: no lock of its own.
class ConsoleAndFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  public:
    // Takes ownership of `file`.
    explicit ConsoleAndFileSink(std::FILE* file) : file_(file) {
        set_formatter(MakeLineFormatter());
        pending_.reserve(kBatchLimit + 1024);
    }
    ~ConsoleAndFileSink() override {
        writeAll();
        std::fclose(file_);
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        formatter_->format(message, pending_);
        if (pending_.size() >= kBatchLimit) {
            writeAll();
        } else if (takeImmediate(message.time)) {
            writeConsole();
        }
    }
    void flush_() override { writeAll(); }

  private:
    static constexpr double kImmediateBurst = 100;
    static constexpr double kImmediatePerSecond = 100;
    static constexpr std::size_t kBatchLimit = 64 * 1024;

    // The lines standard output has not had yet.
    void writeConsole() {
        if (consoleAt_ < pending_.size()) {
            std::fwrite(pending_.data() + consoleAt_, 1, pending_.size() - consoleAt_, stdout);
            consoleAt_ = pending_.size();
        }
        std::fflush(stdout);
    }

    void writeAll() {
        writeConsole();
        if (pending_.size() > 0) std::fwrite(pending_.data(), 1, pending_.size(), file_);
        std::fflush(file_);
        pending_.clear();
        consoleAt_ = 0;
    }

    bool takeImmediate(spdlog::log_clock::time_point now) {
        const double elapsed = std::chrono::duration<double>(now - refilledAt_).count();
        refilledAt_ = now;
        if (elapsed > 0) budget_ = std::min(kImmediateBurst, budget_ + elapsed * kImmediatePerSecond);
        if (budget_ < 1) return false;
        budget_ -= 1;
        return true;
    }

    std::FILE* file_;
    spdlog::memory_buf_t pending_;
    std::size_t consoleAt_ = 0;  // pending_ before this offset is on standard output
    double budget_ = kImmediateBurst;
    spdlog::log_clock::time_point refilledAt_ = spdlog::log_clock::now();
};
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
        LOG("cannot open log file", path, std::error_code(errno, std::generic_category()).message());
        return false;
    }
    try {
        detail_sinks::replaceSinks({std::make_shared<ConsoleAndFileSink>(file)});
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
