/*
 * Collects connection status changes and writes them to the database in batches from one
 * background thread. Set and join put the latest status per id into pMap; writerLoop lets a cycle
 * collect, run turns the map into queued writes, and writeRetained sends the queue front to back.
 * A write that finds the database unreachable returns to the front and waits out a growing pause,
 * and AddConnection puts its row in the same queue. Mu guards the shared state and is released
 * during database calls. The database must stay lent until the destructor has joined the thread.
 */
#include "pkg/sqldb/ParticipantRepository.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "pkg/logger/Log.hpp"
#include "pkg/sqldb/Access.hpp"
#include "pkg/sqldb/Db.hpp"
#include "pkg/sqldb/Queries.hpp"

namespace sqldb {

namespace {

using Clock = std::chrono::steady_clock;

lifetime::Slot<participantRepository> lentRepository("sqldb::initParticipantRepository");

constexpr auto kCollectFor = std::chrono::seconds(1);
// With Status and ExitDate a full statement binds 2002 values, under the limit of about 2100.
constexpr size_t kIdsPerStatement = 2000;
// Pauses between attempts while the database cannot be reached.
constexpr std::chrono::milliseconds kRetryFirst{250};
constexpr std::chrono::milliseconds kRetryMax{8000};

int64_t unixNow() {
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

participantRepository& initParticipantRepository() {
    return lentRepository.get();
}

lifetime::Lease LendParticipantRepository(participantRepository& writer) {
    return lentRepository.lend(writer);
}

participantRepository::~participantRepository() {
    {
        // stop_ is set under Mu so that the writer cannot miss it between testing its condition
        // and going to sleep.
        std::lock_guard lock(Mu);
        stop_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
}

void participantRepository::Set(const std::string& id, const std::string& status) {
    std::lock_guard lock(Mu);
    // A later status replaces the earlier one: "join" then "left" within one cycle writes "left"
    // alone.
    pMap[id] = status;
    if (hasChange) return;  // the pending flush carries this entry
    hasChange = true;
    // Taken from the first entry, so later ones do not push the flush back: calls at 0.0, 0.4 and
    // 0.9 seconds are flushed together at about 1.0.
    cycleStart_ = Clock::now();
    ensureWriterThread();
    wake_.notify_one();
}

void participantRepository::join(const std::string& id, const std::string& status) {
    std::lock_guard lock(Mu);
    // No cycle is started and the writer is not woken: the entry goes out with the next flush.
    pMap[id] = status;
}

db::Result<void> participantRepository::AddConnection(main::Connection row) {
    {
        std::lock_guard lock(Mu);
        if (!retained_.empty()) {
            // Older writes wait for the database: this one waits behind them.
            std::vector<Pending> one(1);
            one[0].row = std::move(row);
            retain(std::move(one));
            return {};
        }
    }
    auto done = sqldb::AddConnection(row);
    if (!db::Unreachable(done)) return done;
    std::lock_guard lock(Mu);
    std::vector<Pending> one(1);
    one[0].row = std::move(row);
    // Tested again because other writes may have been queued while the lock was free; in that case
    // their pause stays as it is.
    const bool first = retained_.empty();
    retain(std::move(one));
    if (first) {
        LOG("database unreachable: connection row kept to retry");
        retryPause_ = kRetryFirst;
        retryAt_ = Clock::now() + retryPause_;
    }
    ensureWriterThread();
    wake_.notify_one();
    return {};
}

size_t participantRepository::Retained() {
    std::lock_guard lock(Mu);
    return retainedSize_;
}

void participantRepository::ensureWriterThread() {
    if (!writer_.joinable()) writer_ = std::thread([this] { writerLoop(); });
}

// Waits for a cycle to start, lets it collect for one second from its first
// entry, then flushes. A cycle that started while the previous flush was
// writing is flushed as soon as its second is over. Writes waiting for the
// database are tried when their pause is over. Stopping cuts every wait short.
void participantRepository::writerLoop() {
    std::unique_lock lock(Mu);
    while (!stop_) {
        wake_.wait(lock, [this] { return stop_ || hasChange || !retained_.empty(); });
        if (stop_) break;
        if (!hasChange) {
            // True means a stop or a new cycle, handled from the top; on timeout the pause is over
            // and the queue is tried.
            if (wake_.wait_until(lock, retryAt_, [this] { return stop_ || hasChange; })) continue;
            lock.unlock();
            writeRetained();
            lock.lock();
            continue;
        }
        // The wait below has no condition of its own, so its loop checks the time again after each
        // wake-up.
        const auto due = cycleStart_ + kCollectFor;
        while (!stop_ && Clock::now() < due) wake_.wait_until(lock, due);
        if (stop_) break;
        lock.unlock();
        run();
        lock.lock();
    }
    lock.unlock();
    // What was collected is written now, behind whatever still waits.
    run();
    writeRetained();
    lock.lock();
    if (retainedSize_ > 0)
        LOG_ERROR("status writer stops with", retainedSize_,
                  "connection ids and rows the database never took; they are lost");
}

void participantRepository::run() {
    bool writeNow = false;
    {
        std::lock_guard lock(Mu);
        if (pMap.empty()) {
            hasChange = false;
            return;
        }
        std::vector<std::string> left, others;
        // Any status other than "left" ends in the group written as "join".
        for (const auto& [id, status] : pMap) (status == "left" ? left : others).push_back(id);
        // Cleared before the lock is released, so a Set during the write starts a new cycle.
        hasChange = false;
        pMap.clear();
        // Fixed at flush time, so a write that is retried later keeps its time.
        const int64_t now = unixNow();
        std::vector<Pending> writes;
        if (!others.empty()) writes.push_back({std::nullopt, std::move(others), "join", now});
        if (!left.empty()) writes.push_back({std::nullopt, std::move(left), "left", now});
        // Behind writes still waiting out their pause, these wait too.
        writeNow = retained_.empty() || Clock::now() >= retryAt_;
        retain(std::move(writes));
    }
    if (writeNow) writeRetained();
}

// The caller must hold Mu. Over the limit, the oldest entries go first: with 5 too many and a
// front batch of 3 ids before one of 10, the 3 go whole, then 2 are cut from the next. A row is
// dropped as a unit.
void participantRepository::retain(std::vector<Pending> writes) {
    for (auto& pending : writes) {
        retainedSize_ += pending.size();
        retained_.push_back(std::move(pending));
    }
    while (retainedSize_ > kMaxRetained) {
        Pending& oldest = retained_.front();
        const size_t excess = retainedSize_ - kMaxRetained;
        if (oldest.row || excess >= oldest.ids.size()) {
            retainedSize_ -= oldest.size();
            droppedUnlogged_ += oldest.size();
            retained_.pop_front();
        } else {
            oldest.ids.erase(oldest.ids.begin(),
                             oldest.ids.begin() + static_cast<std::ptrdiff_t>(excess));
            retainedSize_ -= excess;
            droppedUnlogged_ += excess;
        }
    }
}

void participantRepository::writeRetained() {
    std::unique_lock lock(Mu);
    if (droppedUnlogged_ > 0) {
        LOG_ERROR("connection status retry queue full:", droppedUnlogged_,
                  "oldest ids and rows dropped");
        droppedUnlogged_ = 0;
    }
    const bool waited = retryPause_.count() > 0;
    while (!retained_.empty()) {
        // Taken out of the queue while Mu is free, so that a retain call in between cannot trim
        // the entry being written.
        Pending next = std::move(retained_.front());
        retained_.pop_front();
        retainedSize_ -= next.size();
        lock.unlock();
        auto done = write(next);
        lock.lock();
        // Other errors do not put the write back, so it cannot hold up those behind it.
        if (db::Unreachable(done)) {
            retainedSize_ += next.size();
            retained_.push_front(std::move(next));
            if (!waited)
                LOG("database unreachable:", retainedSize_, "connection statuses kept to retry");
            // Repeated failures give pauses of 250, 500, 1000, 2000, 4000, then 8000 milliseconds.
            retryPause_ = waited ? std::min(retryPause_ * 2, kRetryMax) : kRetryFirst;
            retryAt_ = Clock::now() + retryPause_;
            return;
        }
    }
    if (waited) LOG("database reachable again: retained connection statuses written");
    retryPause_ = std::chrono::milliseconds(0);
}

db::Result<void> participantRepository::write(Pending& pending) {
    // A row's earlier attempt may have gone through with its answer lost:
    // saved, it is stored once.
    if (pending.row) return saveRecord(*pending.row);
    return updateParticipantListStatus(pending.ids, pending.status, pending.exitDate);
}

db::Result<void> updateParticipantListStatus(const std::vector<std::string>& ids,
                                             const std::string& status, int64_t exitDate) {
    if (ids.empty()) return {};
    auto database = GetDb();
    if (!database) {
        LOG(database.error());
        return std::unexpected(database.error());
    }
    const int64_t exit = exitDate != 0 ? exitDate : unixNow();
    // A statement binds at most about 2100 values on SQL Server (65535 on
    // PostgreSQL): a larger burst is written in several statements.
    for (size_t from = 0; from < ids.size(); from += kIdsPerStatement) {
        // 4500 ids give the ranges 0 to 2000, 2000 to 4000 and 4000 to 4500, each without its end.
        // If one fails, repeating the call with the same date sets the same values again on the
        // earlier ones.
        const size_t to = std::min(ids.size(), from + kIdsPerStatement);
        std::vector<db::Value> values(ids.begin() + from, ids.begin() + to);
        auto updated = (*database)->update(main::Connection::descriptor(),
                                           {{"Status", status}, {"ExitDate", exit}},
                                           {db::In("ID", std::move(values))});
        if (!updated) {
            LOG(updated.error());
            return std::unexpected(updated.error());
        }
    }
    LOG("Update ConnectionList Status : ", ids.size());
    return {};
}

}  // namespace sqldb
