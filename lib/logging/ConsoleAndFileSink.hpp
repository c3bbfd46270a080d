#pragma once
// Standard output and the log file carry the same lines: each line is
// formatted once (LineFormat.hpp), into one buffer that both are written from.
// Writing every line at once costs a system call per line, which request paths
// that log each request cannot afford at tens of thousands of requests a
// second. So standard output is written after a line only while lines are rare
// (a budget of kImmediateBurst lines, refilled at kImmediatePerSecond): a
// reader of a quiet server sees each line at once, a busy server writes its
// lines in batches at the log's periodic flush (Log.cpp) or when kBatchLimit
// bytes are waiting. The file is written at those times only.
//
// Reached only through the log's fan-out sink, whose lock already serialises
// every call: no lock of its own.
#include <cstdio>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

namespace logging {

class ConsoleAndFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  public:
    // Takes ownership of `file`.
    explicit ConsoleAndFileSink(std::FILE* file);
    ~ConsoleAndFileSink() override;

  protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override;

  private:
    static constexpr double kImmediateBurst = 100;
    static constexpr double kImmediatePerSecond = 100;
    static constexpr std::size_t kBatchLimit = 64 * 1024;

    // The lines standard output has not had yet.
    void writeConsole();
    void writeAll();
    bool takeImmediate(spdlog::log_clock::time_point now);

    std::FILE* file_;
    spdlog::memory_buf_t pending_;
    std::size_t consoleAt_ = 0;  // pending_ before this offset is on standard output
    double budget_ = kImmediateBurst;
    spdlog::log_clock::time_point refilledAt_ = spdlog::log_clock::now();
};

}  // namespace logging
