#pragma once
// The connection-status writer: departures are collected for one second and
// written in at most two UPDATE statements (one for "join", one for "left"),
// so that a meeting ending with hundreds of participants costs two statements
// instead of hundreds. The waiting and writing happen on the writer's own
// thread; Set never blocks on the database.
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dto/model.pb.h"

namespace sqldb {

class participantRepository {
  public:
    // Records the status for a connection id (the later status wins) and, when
    // no flush is pending, starts the one-second cycle. Returns at once.
    void Set(const std::string& id, const std::string& status);

    // The flush: takes the collected entries and writes them.
    void run();

    // Declared for completeness of the record; nothing uses it.
    void join(const std::string& id, const std::string& status);

    std::map<std::string, std::string> pMap;
    std::map<std::string, main::Connection> participants;  // created empty, otherwise unused
    std::mutex Mu;
    bool hasChange = false;

  private:
    void ensureWriterThread();
    void writerLoop();

    std::condition_variable wake_;
    std::chrono::steady_clock::time_point cycleStart_;
    bool writerStarted_ = false;
};

// Creates the process-wide instance exactly once and returns it; it is never
// destroyed. The writer thread itself starts with the first Set, after start-up.
participantRepository& initParticipantRepository();

// One UPDATE of Connection: Status and ExitDate (now) on the rows whose ID is
// in the list. Nothing when the list is empty.
void updateParticipantListStatus(const std::vector<std::string>& ids, const std::string& status);

}  // namespace sqldb
