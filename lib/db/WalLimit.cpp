/*
 * Judges the log by its size on disk and lets one atomic flag pick a single writer.
 */
#include "lib/db/WalLimit.hpp"

#include <system_error>

namespace db {

WalLimit::WalLimit(std::filesystem::path databaseFile, uint64_t limitBytes)
    : log_(databaseFile += "-wal"), limit_(limitBytes) {}

bool WalLimit::Claim() {
    std::error_code error;
    const auto size = std::filesystem::file_size(log_, error);
    // A missing log file sets error and counts as within the limit.
    if (error || size <= limit_) return false;
    return !busy_.exchange(true, std::memory_order_acq_rel);
}

std::string WalLimit::SizeLimitPragma() const {
    return "PRAGMA journal_size_limit = " + std::to_string(limit_);
}

}  // namespace db
