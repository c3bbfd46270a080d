#pragma once
// The one registry of live meetings. A meeting becomes live the first time it
// is asked for with GetOrCreate (loaded from the database under the store
// lock, so never twice) and stays until it has been ended or left idle: the
// clean-up pass every 10 seconds drops meetings whose status is "delete" and
// unloads those nobody has been connected to for IdleUnloadAfter (they load
// again on demand), stopping their dispatcher and their whiteboard save.
//
// Each live meeting has one dispatcher that takes its queued messages one at a
// time, in order, and hands them to the dispatch function. Dispatchers run on
// the store's DispatchPool, which adds a thread when its threads all wait, so a
// handler that waits for an outside service does not hold the other meetings.
// The pool must outlive the store.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dto/model.pb.h"
#include "lib/lifetime/Slot.hpp"
#include "pkg/MeetService/DispatchPool.hpp"
#include "pkg/meeting/ClientMessage.hpp"
#include "pkg/meeting/Meeting.hpp"

namespace MeetService {

using meeting::MeetingPtr;
using DispatchFunction = std::function<void(const meeting::ClientMessage&)>;
template <typename T>
using Result = std::expected<T, std::string>;

class MeetStoreMd {
  public:
    explicit MeetStoreMd(DispatchPool& dispatchers) : dispatchers_(dispatchers) {}
    // Stops the clean-up thread and the dispatchers of the live meetings:
    // their queues close, so nothing is posted to the pool afterwards.
    ~MeetStoreMd();
    MeetStoreMd(const MeetStoreMd&) = delete;
    MeetStoreMd& operator=(const MeetStoreMd&) = delete;

    std::mutex Mu;         // the store lock: guards Meets; held through a first load
    std::mutex LoadMutex;  // declared for the record's shape; taken by no operation
    std::map<int32_t, MeetingPtr> Meets;
    bool startInterval = false;

    // What every dispatcher of this store hands its messages to.
    DispatchFunction Dispatch;
    // Period of the clean-up pass.
    std::chrono::milliseconds CleanupInterval{10000};
    // A running meeting with no connected participant for this long, and not
    // asked for meanwhile, is unloaded by the clean-up pass; zero never unloads.
    std::chrono::milliseconds IdleUnloadAfter{std::chrono::minutes(30)};

    // Starts the clean-up thread the first time; later calls do nothing.
    void InitMeetStore();
    // The live meeting in whatever status, or "notFound". Never loads.
    Result<MeetingPtr> GET(int32_t id);
    // The same without waiting for the store lock: null when the meeting is
    // not live or the lock is held (a first load reading the database).
    MeetingPtr GetWithoutWaiting(int32_t id);
    // Every live meeting, in id order, as the store holds them now.
    std::vector<MeetingPtr> LiveMeetings();
    // The live meeting when its status is "run"; "IsDelete" when it is live in
    // another status; otherwise loads and registers it. A load error is
    // returned unchanged and nothing is registered.
    Result<MeetingPtr> GetOrCreate(int32_t id);
    // Builds a meeting from the database and starts its dispatcher; does not
    // register it.
    Result<MeetingPtr> LoadMeet(int32_t id);
    // One clean-up pass: drops the meetings whose status is "delete" and
    // unloads the idle ones.
    void CleanUp();

  private:
    using Clock = std::chrono::steady_clock;

    void cleanupLoop();
    // Whether a running meeting has been idle for IdleUnloadAfter; a meeting
    // with someone connected is marked in use instead. With Mu held.
    bool idleLongEnough(const MeetingPtr& meet, Clock::time_point now);
    // Removes the meeting from Meets and stops its tasks. With Mu held.
    std::map<int32_t, MeetingPtr>::iterator drop(std::map<int32_t, MeetingPtr>::iterator it);

    // When each live meeting was last asked for or seen with a participant;
    // guarded by Mu.
    std::map<int32_t, Clock::time_point> lastInUse_;

    DispatchPool& dispatchers_;
    std::thread cleanupThread_;
    std::mutex cleanupMutex_;
    std::condition_variable cleanupWake_;
    bool cleanupQuit_ = false;
};

// Builds the in-memory meeting from a definition, with every initial value;
// Files and Pwb stay unset (LoadMeet fills them). Never fails.
MeetingPtr CreateMeetByInfo(const main::MeetInfo& info);

// Starts the meeting's dispatcher, its turns run by the pool.
void HandelMessageChanel(const MeetingPtr& meet, DispatchFunction dispatch, DispatchPool& pool);

// The process's store, lent by the services record for its life (tests lend
// their own), and its operations. Each stops the process when none is lent.
[[nodiscard]] lifetime::Lease LendStore(MeetStoreMd& store);
// Runs `use` on the store if one is lent now (false otherwise), holding the
// lending for the call: for threads that may run outside the store's life.
bool VisitStore(const std::function<void(MeetStoreMd&)>& use);
MeetStoreMd& Store();
void InitMeetStore();
Result<MeetingPtr> GET(int32_t id);
Result<MeetingPtr> GetOrCreate(int32_t id);
Result<MeetingPtr> LoadMeet(int32_t id);

// Start-up: the lent store dispatches to the request dispatcher, unloads
// meetings idle for Idle_meet_unload_seconds, and its clean-up thread starts.
// Called once, before serving.
void Init();

}  // namespace MeetService
