/*
 * Collects formatted lines in one buffer that serves both outputs. An offset marks how far
 * standard output has got, so a line shown early is still there for the file, and the buffer is
 * emptied only after both have been written.
 */
#include "lib/logging/ConsoleAndFileSink.hpp"

#include <algorithm>
#include <chrono>

#include "lib/logging/LineFormat.hpp"

namespace logging {

ConsoleAndFileSink::ConsoleAndFileSink(std::FILE* file) : file_(file) {
    set_formatter(MakeLineFormatter());
    pending_.reserve(kBatchLimit + 1024);
}

ConsoleAndFileSink::~ConsoleAndFileSink() {
    writeAll();
    std::fclose(file_);
}

void ConsoleAndFileSink::sink_it_(const spdlog::details::log_msg& message) {
    formatter_->format(message, pending_);
    if (pending_.size() >= kBatchLimit) {
        writeAll();
    } else if (takeImmediate(message.time)) {
        writeConsole();
    }
}

void ConsoleAndFileSink::flush_() {
    writeAll();
}

void ConsoleAndFileSink::writeConsole() {
    if (consoleAt_ < pending_.size()) {
        std::fwrite(pending_.data() + consoleAt_, 1, pending_.size() - consoleAt_, stdout);
        consoleAt_ = pending_.size();
    }
    std::fflush(stdout);
}

void ConsoleAndFileSink::writeAll() {
    writeConsole();
    if (pending_.size() > 0) std::fwrite(pending_.data(), 1, pending_.size(), file_);
    std::fflush(file_);
    pending_.clear();
    consoleAt_ = 0;
}

bool ConsoleAndFileSink::takeImmediate(spdlog::log_clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - refilledAt_).count();
    refilledAt_ = now;
    // With 0.5 left, 0.02 seconds add 2, and this line then leaves 1.5. A clock set back gives a
    // negative elapsed time, which must not drain the budget.
    if (elapsed > 0) budget_ = std::min(kImmediateBurst, budget_ + elapsed * kImmediatePerSecond);
    if (budget_ < 1) return false;
    budget_ -= 1;
    return true;
}

}  // namespace logging
