/*
 * Writes a coloured report about one finished statement to standard output. An error is reported
 * however quickly the statement ran; without one, a report appears once the time taken reaches the
 * threshold. Quicker statements return early and never touch the lock.
 */
#include "lib/db/Diagnostics.hpp"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "lib/db/Error.hpp"

namespace db {

namespace {
constexpr const char* kReset = "\033[0m";
constexpr const char* kRed = "\033[31;1m";
constexpr const char* kYellow = "\033[33m";
constexpr const char* kBlue = "\033[34;1m";
constexpr const char* kMagenta = "\033[35m";
}  // namespace

void ReportStatement(std::string_view sql, std::chrono::nanoseconds took, int64_t rows,
                     const Error* error, std::chrono::milliseconds slowThreshold) {
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    std::string text;
    if (error) {
        text = fmt::format("{}{}{}\n{}[{:.3f}ms] {}[rows:{}]{} {}\n", kRed, error->message, kReset,
                           kYellow, ms, kBlue, rows, kReset, sql);
    } else if (took >= slowThreshold) {
        // The comparison is inclusive: with a 200 ms threshold, a statement of exactly 200 ms is
        // reported.
        text = fmt::format("{}SLOW SQL >= {}ms{}\n{}[{:.3f}ms] {}[rows:{}]{} {}{}\n", kRed,
                           slowThreshold.count(), kReset, kYellow, ms, kBlue, rows, kMagenta, sql,
                           kReset);
    } else {
        return;
    }
    // The text is complete before the lock is taken, so threads wait for one another only during
    // the write and reports do not interleave.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace db
