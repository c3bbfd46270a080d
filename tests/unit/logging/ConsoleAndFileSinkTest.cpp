// The log switch's output: standard output and the file get the same lines,
// standard output at once while lines are rare, the file only in batches.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/logging/ConsoleAndFileSink.hpp"

namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Standard output goes to a file while alive.
class StdoutToFile {
  public:
    explicit StdoutToFile(const fs::path& path) {
        // Text already buffered belongs to the real standard output; left in the buffer, it would
        // end up in the file.
        std::fflush(stdout);
        // Keeps a second descriptor for the real output, because dup2 below closes the original
        // one.
        saved_ = ::dup(STDOUT_FILENO);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StdoutToFile() {
        // Pushes out what was printed during the redirect while the descriptor still points at the
        // file.
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

  private:
    int saved_;
};

TEST(ConsoleAndFileSink, SameLinesOnBothConsoleAtOnceWhileQuietFileInBatches) {
    // The process id keeps runs that overlap from sharing files.
    const fs::path dir = fs::temp_directory_path() / ("convoke-sink-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path logPath = dir / "file.log", consolePath = dir / "console.txt";

    const auto now = spdlog::log_clock::now();  // one instant: the immediate budget never refills
    const std::string line(200, 'x');
    std::size_t quietConsole = 0, quietFile = 0, afterFlushFile = 0, busyConsole = 0, busyFile = 0,
                batchedFile = 0, lineSize = 0;
    {
        StdoutToFile redirect(consolePath);
        {
            // The sink lives in an inner block so that it is destroyed before the redirect ends,
            // and its last lines still reach console.txt.
            auto sink =
                std::make_shared<logging::ConsoleAndFileSink>(std::fopen(logPath.c_str(), "ab"));
            const auto log = [&](int i) {
                // One digit at the end tells lines apart yet keeps them equally long, so file
                // sizes can be compared as multiples of lineSize.
                const std::string text = line + std::to_string(i % 10);
                sink->log(spdlog::details::log_msg(now, {"Quiet.cpp", 7, ""}, "convoke",
                                                   spdlog::level::info, text));
            };
            log(0);
            lineSize = fs::file_size(consolePath);
            for (int i = 1; i < 3; ++i) log(i);
            quietConsole = fs::file_size(consolePath);
            quietFile = fs::file_size(logPath);
            sink->flush();
            afterFlushFile = fs::file_size(logPath);
            // Past the budget of immediate lines, standard output waits for the batch too.
            for (int i = 3; i < 200; ++i) log(i);
            busyConsole = fs::file_size(consolePath);
            busyFile = fs::file_size(logPath);
            for (int i = 200; i < 600; ++i) log(i);
            batchedFile = fs::file_size(logPath);
        }
    }
    // Read only now that the sink is gone, because nothing flushes the last lines explicitly.
    const std::string console = readAll(consolePath), file = readAll(logPath);
    fs::remove_all(dir);

    // Were lineSize 0, the comparisons with its multiples below would prove nothing.
    ASSERT_GT(lineSize, line.size());
    EXPECT_EQ(quietConsole, 3 * lineSize) << "each quiet line reaches standard output at once";
    EXPECT_EQ(quietFile, 0u) << "the file waits for the batch";
    EXPECT_EQ(afterFlushFile, 3 * lineSize);
    // By then 200 lines were logged, so a smaller size shows that some are being held back.
    EXPECT_LT(busyConsole, 200 * lineSize);
    // The 197 lines since the flush are still held; the 400 after them fill a batch.
    EXPECT_EQ(busyFile, afterFlushFile);
    EXPECT_GT(batchedFile, busyFile) << "a full batch is written without waiting for a flush";
    EXPECT_EQ(console, file);
    EXPECT_EQ(file.size(), 600 * lineSize);
    // The text is 200 x's, a digit and a line feed, so the last 202 bytes of the first line skip
    // its prefix.
    EXPECT_EQ(file.substr(lineSize - line.size() - 2, line.size() + 2), line + "0\n");
    // The last line is number 599, so it equals the first one except for its digit 9.
    EXPECT_EQ(file.substr(file.size() - lineSize), file.substr(0, lineSize - 2) + "9\n");
}

}  // namespace
