#pragma once
// The connection-status writer: departures are collected for one second and
// written in at most two UPDATE statements (one for "join", one for "left"),
// so that a meeting ending with hundreds of participants costs two statements
// instead of hundreds. The waiting and writing happen on the writer's own
// thread; Set never blocks on the database.
//
// A database that cannot be reached loses nothing: connection rows and status
// writes that failed for that reason wait in a retry queue, oldest first, and
// are tried again with growing pauses; later writes queue behind them, so a
// row is never marked before it is stored. A waiting status write keeps the
// exit time of its first attempt. The queue is bounded (kMaxRetained ids and
// rows): beyond it the oldest are dropped, counted in one log line per attempt.
//
// Destroying the writer writes what it has collected at once, gives waiting
// writes one more try, and stops its thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dto/model.pb.h"
#include "lib/db/Error.hpp"
#include "lib/lifetime/Slot.hpp"

namespace sqldb {

class participantRepository {
  public:
    participantRepository() = default;
    ~participantRepository();
    participantRepository(const participantRepository&) = delete;
    participantRepository& operator=(const participantRepository&) = delete;

    // Records the status for a connection id (the later status wins) and, when
    // no flush is pending, starts the one-second cycle. Returns at once.
    void Set(const std::string& id, const std::string& status);

    // The flush: takes the collected entries and writes them.
    void run();

    // Declared for completeness of the record; nothing uses it.
    void join(const std::string& id, const std::string& status);

    // Stores a new connection row on the caller's task. When the database
    // cannot be reached, or older writes still wait for it, the row joins the
    // retry queue and the call succeeds; other failures are returned.
    db::Result<void> AddConnection(main::Connection row);

    // Ids and rows waiting in the retry queue.
    size_t Retained();

    // Beyond this many waiting ids and rows, the oldest are dropped.
    static constexpr size_t kMaxRetained = 200000;

    std::map<std::string, std::string> pMap;
    std::map<std::string, main::Connection> participants;  // created empty, otherwise unused
    std::mutex Mu;
    bool hasChange = false;

  private:
    // One write that met an unreachable database: a connection row, or a
    // status for a list of ids with the exit time of its first attempt.
    struct Pending {
        std::optional<main::Connection> row;
        std::vector<std::string> ids;
        std::string status;
        int64_t exitDate = 0;
        size_t size() const { return row ? 1 : ids.size(); }
    };

    void ensureWriterThread();
    void writerLoop();
    // With Mu held: queues writes behind the waiting ones, dropping the oldest
    // beyond the bound.
    void retain(std::vector<Pending> writes);
    // Writes the waiting writes in order until one meets an unreachable
    // database. Takes Mu itself.
    void writeRetained();
    static db::Result<void> write(Pending& pending);

    std::condition_variable wake_;
    std::chrono::steady_clock::time_point cycleStart_;
    bool stop_ = false;
    std::thread writer_;  // started with the first write
    std::deque<Pending> retained_;
    size_t retainedSize_ = 0;
    size_t droppedUnlogged_ = 0;
    std::chrono::steady_clock::time_point retryAt_;
    std::chrono::milliseconds retryPause_{0};
};

// The process's status writer, lent by the services record for its life
// (tests lend their own). Stops the process when none is lent.
participantRepository& initParticipantRepository();
[[nodiscard]] lifetime::Lease LendParticipantRepository(participantRepository& writer);

// One UPDATE of Connection: Status and ExitDate on the rows whose ID is in the
// list; ExitDate is `exitDate`, or now when it is 0. Nothing when the list is
// empty. Failures are logged and returned.
db::Result<void> updateParticipantListStatus(const std::vector<std::string>& ids,
                                             const std::string& status, int64_t exitDate = 0);

}  // namespace sqldb
