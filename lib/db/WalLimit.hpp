#pragma once
// Keeps the write-ahead log of one SQLite database file bounded. SQLite's own
// checkpoints never shrink the file, and they cannot start the log over while
// readers still use it, so under a steady stream of readers the log grew for
// the life of the file. After each write the writer asks Claim; the one writer
// told yes runs Checkpoint on its own session (a truncating checkpoint, which
// waits for the readers of the old log) and then calls Done. Writers are never
// I/O threads, so the wait holds no connection's traffic.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

namespace db {

class WalLimit {
  public:
    WalLimit(std::filesystem::path databaseFile, uint64_t limitBytes);

    // True when the log has passed the limit and no other writer is
    // checkpointing it; the caller then checkpoints and calls Done.
    bool Claim();
    void Done() { busy_.store(false, std::memory_order_release); }

    // Run on every session: a log that is started over is cut back to the limit.
    std::string SizeLimitPragma() const;
    // Copies the log into the database and truncates it to nothing; answers
    // one row (busy, log frames, frames checkpointed).
    static constexpr const char* kCheckpoint = "PRAGMA wal_checkpoint(TRUNCATE)";

    uint64_t limit() const { return limit_; }

  private:
    const std::filesystem::path log_;
    const uint64_t limit_;
    std::atomic<bool> busy_{false};
};

}  // namespace db
