#include "pkg/sqldb/ParticipantRepository.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "pkg/logger/Log.hpp"
#include "pkg/sqldb/Db.hpp"

namespace sqldb {

namespace {
constexpr auto kCollectFor = std::chrono::seconds(1);
constexpr size_t kIdsPerStatement = 2000;
}

participantRepository& initParticipantRepository() {
    // Leaked on purpose: the writer thread may still hold it while the process exits.
    static participantRepository* instance = new participantRepository();
    return *instance;
}

void participantRepository::Set(const std::string& id, const std::string& status) {
    std::lock_guard lock(Mu);
    pMap[id] = status;
    if (hasChange) return;  // the pending flush carries this entry
    hasChange = true;
    cycleStart_ = std::chrono::steady_clock::now();
    ensureWriterThread();
    wake_.notify_one();
}

void participantRepository::join(const std::string& id, const std::string& status) {
    std::lock_guard lock(Mu);
    pMap[id] = status;
}

void participantRepository::ensureWriterThread() {
    if (writerStarted_) return;
    writerStarted_ = true;
    std::thread([this] { writerLoop(); }).detach();
}

// Waits for a cycle to start, lets it collect for one second from its first
// entry, then flushes. A cycle that started while the previous flush was
// writing is flushed as soon as its second is over.
void participantRepository::writerLoop() {
    std::unique_lock lock(Mu);
    while (true) {
        wake_.wait(lock, [this] { return hasChange; });
        const auto due = cycleStart_ + kCollectFor;
        while (std::chrono::steady_clock::now() < due) wake_.wait_until(lock, due);
        lock.unlock();
        run();
        lock.lock();
    }
}

void participantRepository::run() {
    std::vector<std::string> left, others;
    {
        std::lock_guard lock(Mu);
        if (pMap.empty()) {
            hasChange = false;
            return;
        }
        for (const auto& [id, status] : pMap) (status == "left" ? left : others).push_back(id);
        hasChange = false;
        pMap.clear();
    }
    updateParticipantListStatus(others, "join");
    updateParticipantListStatus(left, "left");
}

void updateParticipantListStatus(const std::vector<std::string>& ids, const std::string& status) {
    if (ids.empty()) return;
    auto database = GetDb();
    if (!database) {
        LOG(database.error());
        return;
    }
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // A statement binds at most about 2100 values on SQL Server (65535 on
    // PostgreSQL): a larger burst is written in several statements.
    for (size_t from = 0; from < ids.size(); from += kIdsPerStatement) {
        const size_t to = std::min(ids.size(), from + kIdsPerStatement);
        std::vector<db::Value> values(ids.begin() + from, ids.begin() + to);
        auto updated = (*database)->update(main::Connection::descriptor(),
                                           {{"Status", status}, {"ExitDate", now}},
                                           {db::In("ID", std::move(values))});
        if (!updated) {
            LOG(updated.error());
            return;
        }
    }
    LOG("Update ConnectionList Status : ", ids.size());
}

}  // namespace sqldb
