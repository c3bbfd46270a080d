#pragma once
// The chat writer: chat rows go to the database from one writer thread. New
// rows are collected for a few milliseconds (or until a batch is full) and
// inserted in one transaction, so that a meeting full of people chatting costs
// one commit per batch instead of one per message. Edits and deletions go
// through the same queue: one that finds its row still waiting is folded into
// that row, any other is written after the inserts taken with it, so a row is
// never edited or deleted before it exists. Callers never wait for the
// database, except through Flush.
//
// While the database cannot be reached, nothing is lost: operations that
// failed for that reason wait in a retry queue, in order, and are tried again
// with growing pauses; new operations queue behind them. Retried rows are
// written so that a row already stored (its commit went through but the
// answer was lost) is stored once. The queue is bounded: past maxRetained
// operations the oldest are dropped, counted in one log line per attempt.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dto/model.pb.h"
#include "lib/db/Error.hpp"
#include "lib/lifetime/Slot.hpp"

namespace sqldb {

class ChatWriter {
  public:
    // The database side; the defaults are the chat queries of this package.
    struct Sink {
        // Every row in one transaction: all stored or none.
        std::function<db::Result<void>(std::vector<main::Chat>& rows)> insertAll;
        std::function<db::Result<void>(main::Chat& row)> insert;  // one row, after a failed batch
        std::function<db::Result<void>(main::Chat& row)>
            save;  // the whole row, inserted when missing
        std::function<db::Result<void>(const std::string& id)> markDeleted;
    };
    // The chat queries of this package over the shared database handle.
    static Sink DatabaseSink();
    struct Options {
        // How long the first waiting row waits for company.
        std::chrono::milliseconds collectFor{5};
        // A batch never holds more rows; a full one is written at once.
        size_t maxRows = 500;
        // Pauses between attempts while the database cannot be reached: the
        // first, doubled after each failed attempt up to the last.
        std::chrono::milliseconds retryFirst{250};
        std::chrono::milliseconds retryMax{8000};
        // Operations kept for retry at most (minutes of a busy server).
        size_t maxRetained = 200000;
    };

    ChatWriter(Sink sink, Options options);
    // Writes everything still queued, then stops the thread.
    ~ChatWriter();
    ChatWriter(const ChatWriter&) = delete;
    ChatWriter& operator=(const ChatWriter&) = delete;

    void Add(main::Chat row);
    // Replaces the stored row by this one (the whole record).
    void Edit(main::Chat row);
    // Marks the row deleted; the row stays.
    void Delete(const std::string& id);

    // Returns once everything queued before the call has been written (or
    // has failed and been logged). Operations waiting for an unreachable
    // database are tried once more first, without waiting out their pause;
    // those that still fail stay queued and Flush returns.
    void Flush();

    // Operations waiting in the retry queue.
    size_t Retained();

  private:
    enum class Kind { edit, remove };
    struct Change {
        Kind kind;
        main::Chat row;  // edit: the record; remove: only its id
    };
    struct Batch {
        std::vector<main::Chat> inserts;
        std::vector<Change> changes;
        uint64_t upTo = 0;     // the last queued sequence number it carries
        bool retried = false;  // an earlier attempt may have stored some of it
        size_t size() const { return inserts.size() + changes.size(); }
        bool empty() const { return inserts.empty() && changes.empty(); }
    };

    void queued();  // with mutex_ held: a new sequence number, the thread started
    void run();
    Batch take();  // with mutex_ held
    // Writes the batch; returns what was not written because the database
    // could not be reached, in order (empty when everything was handled).
    Batch write(Batch& batch);
    // With mutex_ held: parks what an attempt left, behind older parked
    // operations, dropping the oldest beyond maxRetained.
    void retain(Batch left);
    // Tries the parked operations in order, until one cannot be written.
    // Takes and releases `lock`.
    void retryRetained(std::unique_lock<std::mutex>& lock);

    const Sink sink_;
    const Options options_;
    std::mutex mutex_;
    std::condition_variable wake_;     // the writer: work, flush or stop
    std::condition_variable written_;  // Flush callers
    std::vector<main::Chat> inserts_;
    std::unordered_map<std::string, size_t> pending_;  // id -> index in inserts_
    std::vector<Change> changes_;
    std::chrono::steady_clock::time_point firstQueued_;
    uint64_t queuedSeq_ = 0;   // sequence number of the last queued operation
    uint64_t writtenSeq_ = 0;  // every operation up to this one is written
    uint64_t flushTo_ = 0;     // a Flush waits for this one: no collecting before it
    // Operations that met an unreachable database, oldest first.
    std::deque<Batch> retained_;
    size_t retainedOps_ = 0;
    size_t droppedUnlogged_ = 0;
    std::chrono::steady_clock::time_point retryAt_;
    std::chrono::milliseconds retryPause_{0};
    uint64_t retryAttempts_ = 0;  // attempts on retained_ made so far
    bool retryNow_ = false;       // a Flush asks for an attempt without the pause
    bool stop_ = false;
    std::thread thread_;  // started with the first operation
};

// The process's writer, lent by the services record for its life (tests lend
// their own). Stops the process when none is lent.
ChatWriter& chatWriter();
[[nodiscard]] lifetime::Lease LendChatWriter(ChatWriter& writer);

// Flush on the lent writer, which stays lent meanwhile; nothing when none is
// lent (then nothing can be queued either). For reads that must see every
// queued row, and for the signal watcher before the process ends.
void FlushChatWriter();

}  // namespace sqldb
