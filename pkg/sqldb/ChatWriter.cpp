/*
 * Queues chat operations under one mutex and writes them from one thread. Add, Edit and Delete
 * number each operation and put it in inserts_ or changes_, or fold it into a waiting row; run
 * lets them collect, take cuts a batch, and write sends it through the sink with the mutex
 * released. What meets an unreachable database is parked in retained_, and until that is empty run
 * parks new batches behind it, which keeps the order. Flush watches the sequence numbers and the
 * count of retry attempts to know when to return.
 */
#include "pkg/sqldb/ChatWriter.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "pkg/logger/Log.hpp"
#include "pkg/sqldb/Queries.hpp"

namespace sqldb {

namespace {

lifetime::Slot<ChatWriter> lentChatWriter("sqldb::chatWriter");

// Raises values the loops cannot work with: with maxRows 0, take would cut empty batches forever,
// and a pause of 0 stays 0 however often it is doubled.
ChatWriter::Options usable(ChatWriter::Options options) {
    options.maxRows = std::max<size_t>(options.maxRows, 1);
    options.maxRetained = std::max<size_t>(options.maxRetained, 1);
    options.retryFirst = std::max(options.retryFirst, std::chrono::milliseconds(1));
    options.retryMax = std::max(options.retryMax, options.retryFirst);
    return options;
}

// Only the elements from `first` on are moved; `from` keeps its size, with moved-out elements at
// its end.
template <typename T>
void moveTail(std::vector<T>& from, size_t first, std::vector<T>& to) {
    to.assign(std::make_move_iterator(from.begin() + static_cast<std::ptrdiff_t>(first)),
              std::make_move_iterator(from.end()));
}

}  // namespace

ChatWriter::ChatWriter(Sink sink, Options options)
    : sink_(std::move(sink)), options_(usable(options)) {}

ChatWriter::~ChatWriter() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // run returns only when its queues are empty, so this waits for the last writes. If nothing
    // was ever queued, there is no thread to join.
    if (thread_.joinable()) thread_.join();
}

void ChatWriter::queued() {
    // Callers must come here before they add their operation: the empty queues are what marks it
    // as the first of a batch and starts the collecting time.
    if (inserts_.empty() && changes_.empty()) firstQueued_ = std::chrono::steady_clock::now();
    ++queuedSeq_;
    // Started here rather than at construction: a writer nobody writes to
    // (most tests' writers) costs no thread.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void ChatWriter::Add(main::Chat row) {
    bool wakeWriter = false;
    {
        std::lock_guard lock(mutex_);
        queued();
        // Taken before push_back, the size is the index the row is about to get.
        pending_[row.id()] = inserts_.size();
        inserts_.push_back(std::move(row));
        // Only the first operation of a batch and a full batch concern the
        // writer; waking it for every row would cost a switch per message.
        wakeWriter =
            (inserts_.size() == 1 && changes_.empty()) || inserts_.size() >= options_.maxRows;
    }
    if (wakeWriter) wake_.notify_one();
}

void ChatWriter::Edit(main::Chat row) {
    {
        std::lock_guard lock(mutex_);
        queued();
        // A row the writer has already taken is no longer in pending_, so its edit goes to
        // changes_ and is written after it.
        if (const auto it = pending_.find(row.id()); it != pending_.end()) {
            inserts_[it->second] = std::move(row);
        } else {
            changes_.push_back({Kind::edit, std::move(row)});
        }
    }
    wake_.notify_one();
}

void ChatWriter::Delete(const std::string& id) {
    {
        std::lock_guard lock(mutex_);
        queued();
        if (const auto it = pending_.find(id); it != pending_.end()) {
            // The row is still inserted, already marked as deleted.
            inserts_[it->second].set_isdelete(true);
        } else {
            Change change{Kind::remove, {}};
            change.row.set_id(id);
            changes_.push_back(std::move(change));
        }
    }
    wake_.notify_one();
}

void ChatWriter::Flush() {
    std::unique_lock lock(mutex_);
    // Only what is queued by now counts: with queuedSeq_ at 12 and writtenSeq_ at 10 the call
    // waits for 12, and operation 13 does not prolong it.
    const uint64_t target = queuedSeq_;
    const bool retry = !retained_.empty();
    const uint64_t attempts = retryAttempts_;
    if (writtenSeq_ >= target && !retry) return;
    flushTo_ = std::max(flushTo_, target);
    if (retry) retryNow_ = true;
    wake_.notify_one();
    written_.wait(lock, [&] {
        // For parked operations one finished attempt is enough, even a failed one; otherwise Flush
        // would block for as long as the database is away.
        return writtenSeq_ >= target && (!retry || retained_.empty() || retryAttempts_ > attempts);
    });
}

size_t ChatWriter::Retained() {
    std::lock_guard lock(mutex_);
    return retainedOps_;
}

ChatWriter::Batch ChatWriter::take() {
    Batch batch;
    if (inserts_.size() <= options_.maxRows) {
        batch.inserts.swap(inserts_);
        pending_.clear();
    } else {
        const auto cut = inserts_.begin() + static_cast<std::ptrdiff_t>(options_.maxRows);
        batch.inserts.assign(std::make_move_iterator(inserts_.begin()),
                             std::make_move_iterator(cut));
        inserts_.erase(inserts_.begin(), cut);
        pending_.clear();
        // Erasing the front shifts the indexes: of 1200 rows with maxRows 500, the row at 500 is
        // now at 0. Without the rebuild, an edit would replace the wrong row.
        for (size_t i = 0; i < inserts_.size(); ++i) pending_[inserts_[i].id()] = i;
        // The remainder gets a new collecting time, though run takes it at once if it still fills
        // a batch.
        firstQueued_ = std::chrono::steady_clock::now();
    }
    // Changes wait only for rows that were no longer pending when they came,
    // so they can go with the first part of an overfull batch.
    batch.changes.swap(changes_);
    // With rows left over, the operations queued so far are not all written
    // by this batch; a later one claims them.
    batch.upTo = inserts_.empty() ? queuedSeq_ : writtenSeq_;
    return batch;
}

void ChatWriter::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] {
            return stop_ || !inserts_.empty() || !changes_.empty() || !retained_.empty();
        });
        if (!retained_.empty()) {
            // New operations do not shorten this pause; only stopping or a Flush does.
            wake_.wait_until(lock, retryAt_, [this] { return stop_ || retryNow_; });
            // Operations queued meanwhile go behind the retained ones, so a
            // change never overtakes its row.
            while (!inserts_.empty() || !changes_.empty()) {
                Batch batch = take();
                // Parking moves the number on although nothing is stored yet; from here Flush
                // follows these operations through retained_ and retryAttempts_.
                writtenSeq_ = std::max(writtenSeq_, batch.upTo);
                retain(std::move(batch));
            }
            retryRetained(lock);
            // Stopping allows one last attempt. Keeping the rest would hold up the destructor's
            // join until the database came back.
            if (stop_ && !retained_.empty()) {
                LOG_ERROR("chat writer stops with", retainedOps_,
                          "operations the database never took; they are lost");
                retained_.clear();
                retainedOps_ = 0;
            }
            written_.notify_all();
            continue;
        }
        if (inserts_.empty() && changes_.empty()) break;  // stopping, nothing left
        // Counted from the first waiting row: with collectFor at 5 ms, a row arriving 4 ms after
        // it waits about 1 ms more.
        const auto due = firstQueued_ + options_.collectFor;
        wake_.wait_until(lock, due, [this] {
            return stop_ || flushTo_ > writtenSeq_ || inserts_.size() >= options_.maxRows;
        });
        Batch batch = take();
        // The mutex is free during the write, so Add, Edit and Delete do not wait for the
        // database.
        lock.unlock();
        Batch left = write(batch);
        lock.lock();
        if (!left.empty()) {
            retain(std::move(left));
            LOG("database unreachable:", retainedOps_, "chat operations kept to retry");
        }
        writtenSeq_ = std::max(writtenSeq_, batch.upTo);
        written_.notify_all();
    }
}

void ChatWriter::retain(Batch left) {
    if (left.empty()) return;
    // Only the first parked batch sets the pause; later ones must not push the next attempt
    // further away.
    if (retained_.empty()) {
        retryPause_ = options_.retryFirst;
        retryAt_ = std::chrono::steady_clock::now() + retryPause_;
    }
    retainedOps_ += left.size();
    retained_.push_back(std::move(left));
    // Beyond the bound the oldest go: rows first, then the changes that followed them.
    while (retainedOps_ > options_.maxRetained) {
        Batch& oldest = retained_.front();
        // With 200003 operations parked, a bound of 200000 and an oldest batch of 2 rows and 4
        // changes, both rows and 1 change go. A batch smaller than the excess is emptied, and the
        // loop moves on to the next.
        const size_t excess = retainedOps_ - options_.maxRetained;
        const size_t rows = std::min(excess, oldest.inserts.size());
        oldest.inserts.erase(oldest.inserts.begin(),
                             oldest.inserts.begin() + static_cast<std::ptrdiff_t>(rows));
        const size_t changes = std::min(excess - rows, oldest.changes.size());
        oldest.changes.erase(oldest.changes.begin(),
                             oldest.changes.begin() + static_cast<std::ptrdiff_t>(changes));
        retainedOps_ -= rows + changes;
        droppedUnlogged_ += rows + changes;
        if (oldest.empty()) retained_.pop_front();
    }
}

void ChatWriter::retryRetained(std::unique_lock<std::mutex>& lock) {
    // Cleared before the attempt, so that a Flush asking while the mutex is released below is not
    // forgotten.
    retryNow_ = false;
    if (droppedUnlogged_ > 0) {
        LOG_ERROR("chat retry queue full:", droppedUnlogged_, "oldest operations dropped");
        droppedUnlogged_ = 0;
    }
    while (!retained_.empty()) {
        // The batch leaves the queue and the count while it is being written; what remains of it
        // returns to the front, ahead of younger batches.
        Batch batch = std::move(retained_.front());
        retained_.pop_front();
        retainedOps_ -= batch.size();
        lock.unlock();
        Batch left = write(batch);
        lock.lock();
        if (!left.empty()) {
            retainedOps_ += left.size();
            retained_.push_front(std::move(left));
            // With the default options the pauses run 250, 500, 1000, 2000, 4000 and then 8000 ms.
            // A partly written batch doubles the pause too; it starts over only after the queue
            // has been empty.
            retryPause_ = std::min(retryPause_ * 2, options_.retryMax);
            retryAt_ = std::chrono::steady_clock::now() + retryPause_;
            break;
        }
        if (retained_.empty()) LOG("database reachable again: retained chat operations written");
    }
    ++retryAttempts_;
}

ChatWriter::Batch ChatWriter::write(Batch& batch) {
    Batch left;
    // Whatever is left may already be stored, so the next attempt at single rows uses save instead
    // of insert.
    left.retried = true;
    // The thread must survive anything a write does: Flush callers wait for it.
    try {
        if (!batch.inserts.empty()) {
            auto done = sink_.insertAll(batch.inserts);
            if (db::Unreachable(done)) {
                left.inserts = std::move(batch.inserts);
                // The changes go back together with the rows, as they may concern them.
                left.changes = std::move(batch.changes);
                return left;
            }
            if (!done) {
                // One bad row must not take the others with it.
                LOG("chat batch of", batch.inserts.size(),
                    "rows failed, writing them one by one:", done.error());
                for (size_t i = 0; i < batch.inserts.size(); ++i) {
                    main::Chat& row = batch.inserts[i];
                    // An earlier attempt may have stored the row with its answer
                    // lost: saved, it is stored once.
                    auto one = batch.retried ? sink_.save(row) : sink_.insert(row);
                    if (db::Unreachable(one)) {
                        // The rows before i are done with, stored or refused for another reason:
                        // if row 3 of 10 meets the unreachable database, 7 are left.
                        moveTail(batch.inserts, i, left.inserts);
                        left.changes = std::move(batch.changes);
                        return left;
                    }
                }
            }
        }
        for (size_t i = 0; i < batch.changes.size(); ++i) {
            Change& change = batch.changes[i];
            auto done = change.kind == Kind::edit ? sink_.save(change.row)
                                                  : sink_.markDeleted(change.row.id());
            if (db::Unreachable(done)) {
                moveTail(batch.changes, i, left.changes);
                return left;
            }
        }
    } catch (const std::exception& e) {
        LOG_ERROR("chat writer:", e.what());
    } catch (...) {
        LOG_ERROR("chat writer failed");
    }
    // An empty batch tells the caller that nothing is to be parked; this also holds after an
    // exception, so Flush callers are released.
    return Batch{};
}

// EditChat serves both edits and retried rows, so it has to insert a row that is missing.
ChatWriter::Sink ChatWriter::DatabaseSink() {
    return Sink{
        .insertAll = [](std::vector<main::Chat>& rows) { return AddChats(rows); },
        .insert = [](main::Chat& row) { return AddChat(row); },
        .save = [](main::Chat& row) { return EditChat(row); },
        .markDeleted = [](const std::string& id) { return MarkChatDeleted(id); },
    };
}

ChatWriter& chatWriter() {
    return lentChatWriter.get();
}

lifetime::Lease LendChatWriter(ChatWriter& writer) {
    return lentChatWriter.lend(writer);
}

void FlushChatWriter() {
    (void)lentChatWriter.visit([](ChatWriter& writer) { writer.Flush(); });
}

}  // namespace sqldb
