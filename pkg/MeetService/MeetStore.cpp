/*
 * Keeps the live meetings in memory: loads them from storage on demand, feeds their queued
 * messages to the dispatch function and removes them when deleted or idle. GetOrCreate() registers
 * what LoadMeet() builds, and LoadMeet() attaches a Dispatcher that works through the meeting's
 * queue in turns on the shared DispatchPool. A background thread calls CleanUp() at intervals, and
 * drop() takes a meeting apart. Mu guards Meets and lastInUse_, while cleanupMutex_ serves only to
 * stop the thread. Dispatch and IdleUnloadAfter should be set before meetings are loaded and
 * cleanup starts.
 */
#include "pkg/MeetService/MeetStore.hpp"

#include <exception>

#include "dto/RealtimeCodec.hpp"
#include "pkg/Config/Config.hpp"
#include "pkg/MeetService/DispatchPool.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/meeting/Background.hpp"
#include "pkg/meeting/Extensions.hpp"
#include "pkg/meeting/Storage.hpp"
#include "pkg/utils/MaskedRecord.hpp"

namespace MeetService {

namespace {

// The stored permissions replace the defaults as a whole and are not merged with them, so a stored
// record without audio switches audio off. Text that is empty or cannot be parsed leaves audio and
// chat allowed.
std::shared_ptr<const main::Permission> getDefaultPermission(const main::MeetInfo& info) {
    auto permission = std::make_shared<main::Permission>();
    permission->set_audio(true);
    permission->set_chat(true);
    if (!info.permissionstr().empty()) {
        main::Permission stored;
        if (dto::FromRealtimeJson(info.permissionstr(), stored)) *permission = stored;
    }
    return permission;
}

std::shared_ptr<const main::Permission> adminPermission() {
    auto permission = std::make_shared<main::Permission>();
    permission->set_video(true);
    permission->set_audio(true);
    permission->set_screen(true);
    permission->set_board(true);
    permission->set_file(true);
    permission->set_chat(true);
    permission->set_player(true);
    permission->set_office(true);
    return permission;
}

// The definition as a log line, its passwords masked.
std::string describe(const main::MeetInfo& info) {
    return utils::MaskedRecord(info);
}

}  // namespace

// Only builds the object: it is not added to Meets, has no dispatcher yet and holds no chats or
// files. LoadMeet() adds those last parts.
MeetingPtr CreateMeetByInfo(const main::MeetInfo& info) {
    const auto& settings = Config::Get();
    auto meet = std::make_shared<meeting::Meeting>();
    meet->Permission = getDefaultPermission(info);
    meet->AdminPermission = adminPermission();
    meet->ID = info.id();
    meet->IDstr = std::to_string(info.id());
    meet->Status = "run";
    meet->Info.store(std::make_shared<const main::MeetInfo>(info));
    meet->ActivePanel = main::ProfessionalWhiteboard;

    auto desktop = std::make_shared<main::DesktopStreamingDto>();
    // Both the server setting and the meeting's own flag must be on; the recorder below follows
    // the same rule.
    desktop->set_enable(settings.DesktopStream.Enable && info.desktopstreamingenable());
    // For meeting 42 this is the ClientHost followed by "/wstream/?room=42".
    desktop->set_url(settings.DesktopStream.ClientHost + "/wstream/?room=" + meet->IDstr);
    for (const auto& image : settings.DesktopStream.ImageList) desktop->add_imagelist(image);
    meet->DesktopStreamingDto = std::move(desktop);

    meet->VideoPlayerDto = std::make_shared<main::VideoPlayerDto>();

    auto& client = meet->ClientConfig;
    client.set_externalfileserver(settings.UploadFile.ExternalFileServer);
    client.set_externalofficefileserver(settings.UploadFile.ExternalOfficeFileServer);
    client.set_externalfileserverurl(settings.UploadFile.ExternalFileServerUrl);
    client.set_maxuploadfilesize(settings.UploadFile.MaxSize);
    client.set_maxofficeuploadfilesize(settings.UploadFile.MaxSizeOfficeFile);
    client.set_maxpwauploadfilesize(settings.UploadFile.MaxSizeWhiteboardFile);
    client.set_officetopdfconvert(settings.UploadFile.OfficeToPdfConvert);

    meet->RecorderState.set_enable(settings.Recorder.Enable && info.recordenable());
    meet->RecorderState.set_isactive(false);

    meet->Quiz.Clear();

    auto office = std::make_shared<main::OfficeFileDto>();
    office->set_enable(settings.Office_enable);
    office->set_office_url(settings.Office_url);
    // Extensions are optional hooks, so each is tested before use; without this one the office
    // file list stays empty.
    if (const auto& getOfficeFile = meeting::GetExtensions().GetOfficeFile) {
        for (auto& [id, file] : getOfficeFile(info.id()))
            (*office->mutable_office_file_list())[id] = file;
    }
    meet->OfficeFileDto = std::move(office);
    return meet;
}

namespace {

// Messages one dispatcher takes before it lets the other meetings' go first.
constexpr int kTurnLength = 64;

// A meeting's dispatcher: one turn takes queued messages in order until the
// queue is empty; the next message starts another turn. Turns of one meeting
// never overlap: the queue wakes it only when no turn is scheduled.
class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
  public:
    Dispatcher(const MeetingPtr& meet, DispatchFunction dispatch, DispatchPool& pool)
        : meet_(meet), id_(meet->ID), dispatch_(std::move(dispatch)), pool_(pool) {}

    // The task holds a shared_ptr to the dispatcher, which therefore outlives a turn still waiting
    // in the pool even if the meeting and its waker are gone.
    void Schedule() {
        pool_.Post([self = shared_from_this()] { self->turn(); });
    }

  private:
    // With 150 messages queued, the turns take 64, 64 and 22, and the third ends on the empty
    // queue. A turn that ends on empty does not reschedule itself; the waker does that when a
    // message arrives. The local MeetingPtr keeps the meeting alive for the whole turn.
    void turn() {
        // The queue lives in the meeting: a meeting that is gone has nothing left.
        const MeetingPtr meet = meet_.lock();
        if (!meet) return;
        for (int i = 0; i < kTurnLength; ++i) {
            auto taken = meet->BroadcastCH.TryTake();
            switch (taken.kind) {
                case meeting::MessageQueue::Taken::Kind::empty:
                    return;
                case meeting::MessageQueue::Taken::Kind::stop:
                    LOG("meet BroadcastCH stop : ", id_);
                    // Reports to the queue that its consumer has finished, then leaves without
                    // scheduling another turn.
                    meet->BroadcastCH.ConsumerEnded();
                    return;
                case meeting::MessageQueue::Taken::Kind::closed:
                    LOG("error in read meet chanel : ", id_);
                    meet->BroadcastCH.ConsumerEnded();
                    return;
                case meeting::MessageQueue::Taken::Kind::message:
                    dispatchOne(taken.message);
                    break;
            }
        }
        // The turn used up its limit, so more may be waiting. Posting to the back of the pool's
        // queue lets other meetings go first.
        Schedule();
    }

    void dispatchOne(const meeting::ClientMessage& message) {
        if (!dispatch_) return;
        // One faulty handler must not end the meeting's dispatcher.
        try {
            dispatch_(message);
        } catch (const std::exception& e) {
            LOG_ERROR("dispatch failed in meet", id_, ":", e.what());
        } catch (...) {
            LOG_ERROR("dispatch failed in meet", id_);
        }
    }

    // Weak on purpose: the meeting's queue owns the waker and the waker owns this dispatcher, so a
    // shared_ptr here would close a cycle and the meeting would never be freed.
    const std::weak_ptr<meeting::Meeting> meet_;
    const int32_t id_;
    const DispatchFunction dispatch_;
    // Held by reference, so the pool must outlive the dispatchers that post to it.
    DispatchPool& pool_;
};

}  // namespace

// The waker is what keeps the dispatcher alive between turns; nothing else holds it while the
// queue is idle.
void HandelMessageChanel(const MeetingPtr& meet, DispatchFunction dispatch, DispatchPool& pool) {
    meet->BroadcastCH.ConsumerStarted();
    auto dispatcher = std::make_shared<Dispatcher>(meet, std::move(dispatch), pool);
    meet->BroadcastCH.SetWaker([dispatcher] { dispatcher->Schedule(); });
}

MeetStoreMd::~MeetStoreMd() {
    {
        std::lock_guard lock(cleanupMutex_);
        cleanupQuit_ = true;
    }
    cleanupWake_.notify_all();
    // The thread must be joined before Mu is taken: it may be inside CleanUp(), which needs Mu,
    // and joining with the lock held would deadlock.
    if (cleanupThread_.joinable()) cleanupThread_.join();
    std::lock_guard lock(Mu);
    for (auto& [id, meet] : Meets) {
        meet->BroadcastCH.Stop();
        meet->BroadcastCH.Close();
    }
}

void MeetStoreMd::InitMeetStore() {
    // A second call must not reach the assignment below, because assigning to a joinable
    // std::thread terminates the process.
    if (startInterval) return;
    startInterval = true;
    cleanupThread_ = std::thread([this] { cleanupLoop(); });
}

void MeetStoreMd::cleanupLoop() {
    auto next = std::chrono::steady_clock::now() + CleanupInterval;
    std::unique_lock lock(cleanupMutex_);
    while (!cleanupQuit_) {
        if (cleanupWake_.wait_until(lock, next, [this] { return cleanupQuit_; })) break;
        // Released during the sweep so that the destructor can set cleanupQuit_ without waiting
        // for it. A quit set meanwhile is noticed at the next wait, which tests the flag first.
        lock.unlock();
        CleanUp();
        lock.lock();
        // Advancing from the previous deadline keeps the rhythm steady however long a sweep takes.
        next += CleanupInterval;
    }
}

Result<MeetingPtr> MeetStoreMd::GET(int32_t id) {
    std::lock_guard lock(Mu);
    const auto it = Meets.find(id);
    if (it == Meets.end()) return std::unexpected(std::string("notFound"));
    return it->second;
}

// nullptr means either that the meeting is not loaded or that the lock was busy, so callers cannot
// take it as proof of absence.
MeetingPtr MeetStoreMd::GetWithoutWaiting(int32_t id) {
    std::unique_lock lock(Mu, std::try_to_lock);
    if (!lock.owns_lock()) return nullptr;
    const auto it = Meets.find(id);
    return it == Meets.end() ? nullptr : it->second;
}

// Returns shared pointers copied under the lock, so the caller can go through them without holding
// Mu. A meeting in the list may already have been dropped from the store by then.
std::vector<MeetingPtr> MeetStoreMd::LiveMeetings() {
    std::lock_guard lock(Mu);
    std::vector<MeetingPtr> live;
    live.reserve(Meets.size());
    for (const auto& [id, meet] : Meets) live.push_back(meet);
    return live;
}

// Mu stays locked through the load, so two threads asking for the same id cannot build two
// meetings. A failed load is not remembered, and the next call tries again.
Result<MeetingPtr> MeetStoreMd::GetOrCreate(int32_t id) {
    std::lock_guard lock(Mu);
    if (const auto it = Meets.find(id); it != Meets.end()) {
        const std::string status = it->second->GetStatus();
        // A meeting marked for deletion is refused for as long as it waits for CleanUp() to remove
        // it.
        if (status != "run") {
            LOG("meet load error : ", id, status);
            return std::unexpected(std::string("IsDelete"));
        }
        // Whoever asks is about to join: the meeting is in use even before
        // the participant is counted.
        lastInUse_[id] = Clock::now();
        return it->second;
    }
    auto loaded = LoadMeet(id);
    if (!loaded) return loaded;
    Meets[id] = *loaded;
    lastInUse_[id] = Clock::now();
    return loaded;
}

Result<MeetingPtr> MeetStoreMd::LoadMeet(int32_t id) {
    const auto& storage = meeting::GetStorage();
    const auto& ext = meeting::GetExtensions();
    LOG("try load meet from db : ", id);
    auto info = storage.GetMeetInfo(id);
    if (!info) {
        LOG(info.error());
        return std::unexpected(info.error());
    }
    LOG(describe(*info));
    if (info->isdelete()) return std::unexpected(std::string("IsDelete"));

    auto meet = CreateMeetByInfo(*info);

    // Missing chats are tolerated and the meeting starts without them, whereas a failure to read
    // the files below fails the load.
    if (auto chats = storage.GetChatList(id)) {
        meet->ChatList = std::move(chats->ChatList);
        meet->PrivateChatList = std::move(chats->PrivateChatList);
    }

    auto files = storage.GetFileList(id);
    if (!files) return std::unexpected(files.error());
    meet->Files = *files;

    // Comes after Files is filled, because the board is built from that list. Loading its content
    // precedes setting up the periodic save.
    if (ext.NewProfessionalWhiteboard) {
        meet->Pwb = ext.NewProfessionalWhiteboard(meet, meet->Files);
        if (ext.LoadWhiteboard) ext.LoadWhiteboard(meet);
        if (ext.SetSaveInterval) ext.SetSaveInterval(meet);
    }

    // Last, so that no message is dispatched to a half-loaded meeting.
    HandelMessageChanel(meet, Dispatch, dispatchers_);
    return meet;
}

void MeetStoreMd::CleanUp() {
    const auto& ext = meeting::GetExtensions();
    const auto now = Clock::now();
    std::lock_guard lock(Mu);
    for (auto it = Meets.begin(); it != Meets.end();) {
        // A copy, not a reference, since drop() erases the map entry while the meeting is still
        // needed.
        const MeetingPtr meet = it->second;
        const std::string status = meet->GetStatus();
        if (status == "delete") {
            LOG("delete meet from store : ", meet->ID);
            it = drop(it);
        } else if (status == "run" && idleLongEnough(meet, now)) {
            LOG("unload idle meet from store : ", meet->ID);
            // Runs before drop(), while the queue and the whiteboard saving are still active.
            // Deleted meetings skip this hook.
            if (ext.BeforeUnloadMeet) ext.BeforeUnloadMeet(meet);
            it = drop(it);
        } else {
            ++it;
        }
    }
}

// With a limit of 600 s and last use at 0, a sweep at 590 s keeps the meeting and one at 610 s
// unloads it. Users online reset the clock at each sweep, and a meeting seen for the first time
// only starts its clock. A limit of 0 turns unloading off.
bool MeetStoreMd::idleLongEnough(const MeetingPtr& meet, Clock::time_point now) {
    auto [seen, added] = lastInUse_.try_emplace(meet->ID, now);
    if (meet->OnlineUserCount.load() > 0) {
        seen->second = now;
        return false;
    }
    return !added && IdleUnloadAfter.count() > 0 && now - seen->second >= IdleUnloadAfter;
}

// Call with Mu held. Returns the iterator after the erased entry so that the sweep can go on.
std::map<int32_t, MeetingPtr>::iterator MeetStoreMd::drop(
    std::map<int32_t, MeetingPtr>::iterator it) {
    const auto& ext = meeting::GetExtensions();
    const MeetingPtr meet = it->second;
    lastInUse_.erase(meet->ID);
    it = Meets.erase(it);
    meet->BroadcastCH.Stop();
    meet->BroadcastCH.Close();
    if (meet->Pwb && ext.StopWhiteboardSave) ext.StopWhiteboardSave(meet);
    LOG("delete meet from store com : ", meet->ID);
    // The task gets its own reference to the meeting and its own copy of the hook, so neither
    // depends on the store any more. It runs for idle unloads as well as deletions.
    if (ext.OnDeleteMeet) meeting::Go([meet, onDelete = ext.OnDeleteMeet] { onDelete(meet); });
    return it;
}

namespace {
// The free functions below work on the store lent through this slot, so LendStore() has to come
// before them.
lifetime::Slot<MeetStoreMd> lentStore("MeetService::Store");
}  // namespace

lifetime::Lease LendStore(MeetStoreMd& store) {
    return lentStore.lend(store);
}
MeetStoreMd& Store() {
    return lentStore.get();
}
bool VisitStore(const std::function<void(MeetStoreMd&)>& use) {
    return lentStore.visit(use);
}

void InitMeetStore() {
    Store().InitMeetStore();
}
// Finds only meetings already in memory, unlike GetOrCreate(), which falls back to storage.
Result<MeetingPtr> GET(int32_t id) {
    return Store().GET(id);
}
Result<MeetingPtr> GetOrCreate(int32_t id) {
    return Store().GetOrCreate(id);
}
// Builds a fresh meeting with its own dispatcher on each call and does not register it, so GET()
// will not find it; use GetOrCreate() to share one.
Result<MeetingPtr> LoadMeet(int32_t id) {
    return Store().LoadMeet(id);
}

}  // namespace MeetService
