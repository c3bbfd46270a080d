#include "pkg/sqldb/ChatWriter.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "pkg/logger/Log.hpp"
#include "pkg/sqldb/Queries.hpp"

namespace sqldb {

namespace {
ChatWriter::Options usable(ChatWriter::Options options) {
    options.maxRows = std::max<size_t>(options.maxRows, 1);
    return options;
}
}  // namespace

ChatWriter::ChatWriter(Sink sink, Options options) : sink_(std::move(sink)), options_(usable(options)) {}

ChatWriter::~ChatWriter() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ChatWriter::queued() {
    if (inserts_.empty() && changes_.empty()) firstQueued_ = std::chrono::steady_clock::now();
    ++queuedSeq_;
    // Started here rather than at construction: the process-wide writer exists
    // before the signal mask is set, and a thread made then would receive the
    // termination signals.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void ChatWriter::Add(main::Chat row) {
    bool wakeWriter = false;
    {
        std::lock_guard lock(mutex_);
        queued();
        pending_[row.id()] = inserts_.size();
        inserts_.push_back(std::move(row));
        // Only the first operation of a batch and a full batch concern the
        // writer; waking it for every row would cost a switch per message.
        wakeWriter = (inserts_.size() == 1 && changes_.empty()) || inserts_.size() >= options_.maxRows;
    }
    if (wakeWriter) wake_.notify_one();
}

void ChatWriter::Edit(main::Chat row) {
    {
        std::lock_guard lock(mutex_);
        queued();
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
    const uint64_t target = queuedSeq_;
    if (writtenSeq_ >= target) return;
    flushTo_ = std::max(flushTo_, target);
    wake_.notify_one();
    written_.wait(lock, [&] { return writtenSeq_ >= target; });
}

ChatWriter::Batch ChatWriter::take() {
    Batch batch;
    if (inserts_.size() <= options_.maxRows) {
        batch.inserts.swap(inserts_);
        pending_.clear();
    } else {
        const auto cut = inserts_.begin() + static_cast<std::ptrdiff_t>(options_.maxRows);
        batch.inserts.assign(std::make_move_iterator(inserts_.begin()), std::make_move_iterator(cut));
        inserts_.erase(inserts_.begin(), cut);
        pending_.clear();
        for (size_t i = 0; i < inserts_.size(); ++i) pending_[inserts_[i].id()] = i;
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
        wake_.wait(lock, [this] { return stop_ || !inserts_.empty() || !changes_.empty(); });
        if (inserts_.empty() && changes_.empty()) break;  // stopping, nothing left
        const auto due = firstQueued_ + options_.collectFor;
        wake_.wait_until(lock, due, [this] {
            return stop_ || flushTo_ > writtenSeq_ || inserts_.size() >= options_.maxRows;
        });
        Batch batch = take();
        lock.unlock();
        write(batch);
        lock.lock();
        writtenSeq_ = std::max(writtenSeq_, batch.upTo);
        written_.notify_all();
    }
}

void ChatWriter::write(Batch& batch) {
    // The thread must survive anything a write does: Flush callers wait for it.
    try {
        if (!batch.inserts.empty()) {
            if (auto done = sink_.insertAll(batch.inserts); !done) {
                // One bad row must not take the others with it.
                LOG("chat batch of", batch.inserts.size(), "rows failed, writing them one by one:",
                    done.error());
                for (auto& row : batch.inserts) (void)sink_.insert(row);
            }
        }
        for (auto& change : batch.changes) {
            if (change.kind == Kind::edit)
                (void)sink_.save(change.row);
            else
                sink_.markDeleted(change.row.id());
        }
    } catch (const std::exception& e) {
        LOG_ERROR("chat writer:", e.what());
    } catch (...) {
        LOG_ERROR("chat writer failed");
    }
}

ChatWriter& chatWriter() {
    static auto* instance = new ChatWriter(
        ChatWriter::Sink{
            .insertAll = [](std::vector<main::Chat>& rows) { return AddChats(rows); },
            .insert = [](main::Chat& row) { return AddChat(row); },
            .save = [](main::Chat& row) { return EditChat(row); },
            .markDeleted = [](const std::string& id) { DeleteChat(id); },
        },
        ChatWriter::Options{});
    return *instance;
}

}  // namespace sqldb
