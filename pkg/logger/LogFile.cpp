#include <ctime>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

#include "pkg/logger/CommandLine.hpp"
#include "pkg/logger/Log.hpp"

namespace logger {

namespace detail_sinks {
void replaceSinks(std::vector<spdlog::sink_ptr> sinks);
}

namespace {
std::mutex pathMutex;
std::string logPath;
constexpr const char* kLogDir = "./up/logger/";
constexpr const char* kFilePattern = "%Y/%m/%d %H:%M:%S %s:%#: %v";

// Standard output and the log file carry the same lines: each line is
// formatted once and goes to both through their buffers. spdlog's stdout sink
// writes every line at once, a system call per line, which request paths that
// log each request cannot afford at tens of thousands of requests a second.
// So standard output is flushed after a line only while lines are rare (a
// budget of kImmediateBurst lines, refilled at kImmediatePerSecond): a reader
// of a quiet server sees each line at once, a busy server writes its lines in
// batches at the log's periodic flush (Log.cpp). The file is flushed there only.
class ConsoleAndFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit ConsoleAndFileSink(const std::string& path) { file_.open(path, false); }

  protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t line;
        formatter_->format(message, line);
        std::fwrite(line.data(), 1, line.size(), stdout);
        file_.write(line);
        if (takeImmediate(message.time)) std::fflush(stdout);
    }
    void flush_() override {
        std::fflush(stdout);
        file_.flush();
    }

  private:
    static constexpr double kImmediateBurst = 100;
    static constexpr double kImmediatePerSecond = 1000;

    bool takeImmediate(spdlog::log_clock::time_point now) {
        const double elapsed = std::chrono::duration<double>(now - refilledAt_).count();
        refilledAt_ = now;
        if (elapsed > 0) budget_ = std::min(kImmediateBurst, budget_ + elapsed * kImmediatePerSecond);
        if (budget_ < 1) return false;
        budget_ -= 1;
        return true;
    }

    spdlog::details::file_helper file_;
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

bool Init() {
    std::error_code ec;
    mode_t oldMask = ::umask(0);
    ::umask(oldMask);
    std::filesystem::create_directories(kLogDir, ec);
    if (ec) {
        LOG("cannot create log directory", kLogDir, ec.message());
        return false;
    }
    std::string path = std::string(kLogDir) + GetFilenameDate();
    LOG("log path : ", path);
    ParseCommandLineOrExit();

    // Create with 0666 before the process mask, truncating an earlier log of the same name.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        LOG("cannot open log file", path, std::error_code(errno, std::generic_category()).message());
        return false;
    }
    ::close(fd);
    try {
        auto both = std::make_shared<ConsoleAndFileSink>(path);
        both->set_pattern(kFilePattern);
        detail_sinks::replaceSinks({both});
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
