/*
 * Exercises the store of live meetings: loading on first request, message dispatch, clean-up of
 * deleted meetings and unloading of idle ones. Requests go through GetOrCreate, which reads the
 * in-memory storage and registers the result; messages added to a meeting reach store.Dispatch on
 * the threads of the dispatcher pool. The tests drive CleanUp by hand, except one that starts the
 * periodic clean-up. Results that arrive on other threads are awaited through promises or polling
 * with a time limit, so a failure ends the test instead of hanging it.
 */
#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/lifetime/Lent.hpp"
#include "pkg/Config/Config.hpp"
#include "pkg/MeetService/DispatchPool.hpp"
#include "pkg/MeetService/MeetStore.hpp"
#include "pkg/logger/LogCapture.hpp"
#include "pkg/meeting/Background.hpp"
#include "pkg/meeting/Extensions.hpp"
#include "tests/unit/MeetService/FakeStorage.hpp"
#include "tests/unit/meeting/Fakes.hpp"

namespace {

using namespace std::chrono_literals;

// Members are built from top to bottom and destroyed in reverse, so the store goes first, then the
// pool it was given, and the fake storage and hooks outlive both. Keep that order when adding a
// member.
class StoreTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // Dispatchers of meetings still registered are stopped so that the
        // next test starts clean.
        std::lock_guard lock(store.Mu);
        // Users are dropped and the channel closed before the map is cleared, as tests may still
        // hold shared pointers that keep a meeting alive beyond the store.
        for (auto& [id, meet] : store.Meets) {
            meet->BroadcastCH.Stop();
            meet->BroadcastCH.Close();
            fakes::dropUsers(meet);
        }
        store.Meets.clear();
    }

    // The tag travels in the user id of a raise-hand request, where a test's Dispatch function
    // reads it back to tell messages apart.
    meeting::ClientMessage messageFor(const MeetService::MeetingPtr& meet, const std::string& tag) {
        meeting::ClientMessage message;
        message.Meet = meet;
        message.Request = std::make_shared<main::MessageRequest>();
        message.Request->mutable_raise_hand()->set_user_id(tag);
        return message;
    }

    fakes::FakeStorage storage;
    meeting::Extensions hooks;
    lifetime::Lease hooksLent = meeting::LendExtensions(hooks);
    lifetime::Lent<meeting::BackgroundPool> background{std::make_unique<meeting::BackgroundPool>(),
                                                       meeting::LendBackground};
    // hardware_concurrency() may return 0 when the number is unknown, hence the lower bound of one
    // worker.
    MeetService::DispatchPool dispatchers{std::max(1u, std::thread::hardware_concurrency())};
    MeetService::MeetStoreMd store{dispatchers};
};

TEST_F(StoreTest, ConcurrentFirstRequestsLoadTheMeetingOnceAndShareIt) {
    storage.addMeet(5);
    // The slow read keeps the first load in progress while the other three requests arrive.
    // Without it they might run one after another and prove nothing about sharing.
    storage.loadDelay = 100ms;
    std::vector<std::future<MeetService::Result<MeetService::MeetingPtr>>> results;
    for (int i = 0; i < 4; ++i)
        results.push_back(std::async(std::launch::async, [this] { return store.GetOrCreate(5); }));
    std::vector<MeetService::MeetingPtr> meets;
    for (auto& r : results) {
        auto meet = r.get();
        ASSERT_TRUE(meet.has_value()) << meet.error();
        meets.push_back(*meet);
    }
    // One read for four requests means that the later ones waited for the first load instead of
    // starting their own.
    EXPECT_EQ(storage.meetInfoReads.load(), 1);
    for (const auto& meet : meets) EXPECT_EQ(meet, meets.front());
    EXPECT_EQ(store.GET(5).value(), meets.front());
}

TEST_F(StoreTest, LoadFailuresRegisterNothing) {
    logger::LogCapture log;
    auto missing = store.GetOrCreate(404);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "record not found");

    storage.addMeet(6);
    storage.failFiles = true;
    auto noFiles = store.GetOrCreate(6);
    ASSERT_FALSE(noFiles.has_value());
    EXPECT_EQ(noFiles.error(), "file table broken");

    storage.addMeet(8);
    {
        std::lock_guard lock(storage.mutex);
        storage.meets[8].set_isdelete(true);
    }
    auto deleted = store.GetOrCreate(8);
    ASSERT_FALSE(deleted.has_value());
    // failFiles is still on here, so this answer also shows that the deleted flag wins over the
    // broken file table.
    EXPECT_EQ(deleted.error(), "IsDelete");

    EXPECT_TRUE(store.Meets.empty());
    EXPECT_EQ(store.GET(6).error(), "notFound");
    EXPECT_TRUE(log.contains("try load meet from db :  8"));
    // The definition is logged without its passwords.
    EXPECT_FALSE(log.contains("user-secret"));
    EXPECT_FALSE(log.contains("admin-secret"));
}

TEST_F(StoreTest, BrokenChatStartsTheMeetingWithEmptyLists) {
    storage.addMeet(9);
    main::Chat chat;
    chat.set_id("c");
    chat.set_meet_id(9);
    storage.chats.push_back(chat);
    // A chat row for this meeting exists, so the empty list below comes from the failed read.
    // Unlike a file failure, it does not stop the meeting from loading.
    storage.failChat = true;
    auto meet = store.GetOrCreate(9);
    ASSERT_TRUE(meet.has_value());
    EXPECT_TRUE((*meet)->ChatList.empty());

    storage.failChat = false;
    storage.addMeet(10);
    chat.set_meet_id(10);
    storage.chats.push_back(chat);
    auto withChat = store.GetOrCreate(10);
    ASSERT_TRUE(withChat.has_value());
    // Storage now holds two rows, one for meeting 9 and one for 10; only the matching row is
    // loaded.
    EXPECT_EQ((*withChat)->ChatList.size(), 1u);
    ASSERT_TRUE((*withChat)->Files);
    EXPECT_TRUE((*withChat)->Files->Files.contains(0));
}

TEST(CreateMeetByInfoTest, InitialValuesFollowTheDefinitionAndTheSettings) {
    auto& settings = Config::Settings();
    // A full copy of the process-wide settings, put back at the end. The checks in between are
    // EXPECTs, which do not return early, so a failed one cannot skip the restore.
    const auto saved = settings;
    settings.DesktopStream.Enable = true;
    settings.DesktopStream.ClientHost = "https://desk.example";
    settings.DesktopStream.ImageList = {"ubuntu", "windows"};
    settings.Recorder.Enable = true;
    settings.Office_enable = true;
    settings.Office_url = "https://office.example";
    // Three different sizes, so that a limit copied into the wrong client field is noticed.
    settings.UploadFile.MaxSize = 11;
    settings.UploadFile.MaxSizeOfficeFile = 22;
    settings.UploadFile.MaxSizeWhiteboardFile = 33;
    settings.UploadFile.OfficeToPdfConvert = true;
    settings.UploadFile.ExternalFileServer = true;
    settings.UploadFile.ExternalFileServerUrl = "https://files.example";
    meeting::Extensions hooks;
    hooks.GetOfficeFile = [](int32_t meetId) {
        main::OfficeFile file;
        file.set_id("doc-" + std::to_string(meetId));
        return std::map<std::string, main::OfficeFile>{{file.id(), file}};
    };
    auto lent = meeting::LendExtensions(hooks);

    main::MeetInfo info;
    info.set_id(31);
    info.set_desktopstreamingenable(false);
    info.set_recordenable(true);
    // Unparsable on purpose: the meeting then falls back to the default participant permission of
    // audio and chat.
    info.set_permissionstr("{not json");
    auto meet = MeetService::CreateMeetByInfo(info);

    EXPECT_EQ(meet->ID, 31);
    EXPECT_EQ(meet->IDstr, "31");
    EXPECT_EQ(meet->Status, "run");
    EXPECT_EQ(meet->ActivePanel, main::ProfessionalWhiteboard);
    EXPECT_EQ(meet->Permission->ShortDebugString(), "audio: true chat: true");
    EXPECT_EQ(meet->AdminPermission->ShortDebugString(),
              "video: true audio: true screen: true board: true file: true chat: true player: true "
              "office: true");
    // The server setting is on but the meeting's own flag is off, and the result is off. The URL
    // and image list are filled in all the same.
    EXPECT_FALSE(meet->DesktopStreamingDto->enable());
    EXPECT_EQ(meet->DesktopStreamingDto->url(), "https://desk.example/wstream/?room=31");
    EXPECT_EQ(meet->DesktopStreamingDto->imagelist_size(), 2);
    EXPECT_FALSE(meet->DesktopStreamingDto->isactive());
    EXPECT_TRUE(meet->RecorderState.enable());
    EXPECT_FALSE(meet->RecorderState.isactive());
    EXPECT_EQ(meet->ClientConfig.maxuploadfilesize(), 11);
    EXPECT_EQ(meet->ClientConfig.maxofficeuploadfilesize(), 22);
    EXPECT_EQ(meet->ClientConfig.maxpwauploadfilesize(), 33);
    EXPECT_TRUE(meet->ClientConfig.officetopdfconvert());
    EXPECT_TRUE(meet->ClientConfig.externalfileserver());
    EXPECT_EQ(meet->ClientConfig.externalfileserverurl(), "https://files.example");
    EXPECT_TRUE(meet->OfficeFileDto->enable());
    EXPECT_EQ(meet->OfficeFileDto->office_url(), "https://office.example");
    EXPECT_TRUE(meet->OfficeFileDto->office_file_list().contains("doc-31"));
    EXPECT_TRUE(meet->OfficeFileDto->active_file_id().empty());
    EXPECT_EQ(meet->VideoPlayerDto->ByteSizeLong(), 0u);
    EXPECT_TRUE(meet->Quiz.questions().empty());
    // Files are not part of the definition; this pointer stays null here and is set when
    // GetOrCreate loads the meeting.
    EXPECT_FALSE(meet->Files);
    EXPECT_EQ(meet->BroadcastCH.Size(), 0u);

    info.set_permissionstr(R"({"video":true,"chat":true})");
    info.set_desktopstreamingenable(true);
    auto second = MeetService::CreateMeetByInfo(info);
    // Valid text replaces the default and is not merged with it: audio was on by default and is
    // absent here.
    EXPECT_EQ(second->Permission->ShortDebugString(), "video: true chat: true");
    EXPECT_TRUE(second->DesktopStreamingDto->enable());

    settings = saved;
}

TEST_F(StoreTest, TheDispatcherHandsMessagesOverOneAtATimeInOrder) {
    std::mutex mutex;
    std::vector<std::string> seen;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::promise<void> done;
    store.Dispatch = [&](const meeting::ClientMessage& message) {
        // fetch_add returns the count before the increment, so anything but 0 means another
        // handler is still inside. The short sleep widens the window in which an overlap would be
        // caught.
        if (running.fetch_add(1) != 0) overlapped = true;
        std::this_thread::sleep_for(2ms);
        {
            std::lock_guard lock(mutex);
            seen.push_back(message.Request->raise_hand().user_id());
            // Five producers with ten messages each make 50. Testing for equality fulfils the
            // promise once; a second set_value would throw.
            if (seen.size() == 50) done.set_value();
        }
        running.fetch_sub(1);
    };
    storage.addMeet(11);
    auto meet = store.GetOrCreate(11).value();
    std::vector<std::thread> producers;
    for (int p = 0; p < 5; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < 10; ++i)
                meet->AddMessageTo(messageFor(meet, std::to_string(p) + ":" + std::to_string(i)));
        });
    for (auto& t : producers) t.join();
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(overlapped.load());
    // Each producer's messages keep their order.
    std::map<std::string, int> last;
    // A tag such as 3:7 is message 7 of producer 3. Starting from -1 lets index 0 pass, and each
    // later index must exceed the last one seen from that producer. The order between producers is
    // left open.
    for (const auto& tag : seen) {
        const auto producer = tag.substr(0, tag.find(':'));
        const int index = std::stoi(tag.substr(tag.find(':') + 1));
        EXPECT_GT(index, last.contains(producer) ? last[producer] : -1) << tag;
        last[producer] = index;
    }
}

TEST_F(StoreTest, AHandlerThatWaitsHoldsOnlyItsOwnMeeting) {
    // As many meetings as the dispatcher threads wait in their handlers.
    const size_t waiting = dispatchers.Workers();
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> otherDispatched;
    // The shared future is captured by value, so each waiting handler uses this lambda's copy, and
    // one set_value on the promise frees them all.
    store.Dispatch = [&, released](const meeting::ClientMessage& message) {
        if (message.Request->raise_hand().user_id() == "wait")
            released.wait();
        else
            otherDispatched.set_value();
    };
    std::vector<MeetService::MeetingPtr> stuck;
    for (size_t i = 0; i < waiting; ++i) {
        storage.addMeet(static_cast<int32_t>(40 + i));
        stuck.push_back(store.GetOrCreate(static_cast<int32_t>(40 + i)).value());
        stuck.back()->AddMessageTo(messageFor(stuck.back(), "wait"));
    }
    storage.addMeet(39);
    auto other = store.GetOrCreate(39).value();
    other->AddMessageTo(messageFor(other, "go"));
    EXPECT_EQ(otherDispatched.get_future().wait_for(5s), std::future_status::ready);
    // The stuck handlers have to be freed before the fixture goes, since the pool's destructor
    // waits for its workers.
    release.set_value();
}

TEST_F(StoreTest, CleanUpDropsOnlyDeletedMeetingsAndStopsTheirTasks) {
    logger::LogCapture log;
    std::atomic<int> whiteboardStops{0};
    std::promise<int32_t> desktopStopped;
    // A reference, so the assignments below change the hooks that the fixture has already lent.
    auto& ext = hooks;
    ext.NewProfessionalWhiteboard = [](const MeetService::MeetingPtr&,
                                       const std::shared_ptr<meeting::Files>&) {
        // An int stands behind the whiteboard pointer, since only a non-null value is needed. The
        // deleter casts back so that delete gets the type that was allocated; nothing may read
        // through the pointer as a whiteboard.
        return std::shared_ptr<meeting::ProfessionalWhiteboard>(
            reinterpret_cast<meeting::ProfessionalWhiteboard*>(new int(0)),
            [](meeting::ProfessionalWhiteboard* p) { delete reinterpret_cast<int*>(p); });
    };
    ext.StopWhiteboardSave = [&](const MeetService::MeetingPtr&) { ++whiteboardStops; };
    ext.OnDeleteMeet = [&](const MeetService::MeetingPtr& meet) {
        desktopStopped.set_value(meet->ID);
    };

    for (int id : {21, 22, 23}) storage.addMeet(id);
    auto running = store.GetOrCreate(21).value();
    auto stopped = store.GetOrCreate(22).value();
    auto deleted = store.GetOrCreate(23).value();
    stopped->SetStatus("stop");
    deleted->SetStatus("delete");

    store.CleanUp();

    EXPECT_EQ(store.GET(21).value(), running);
    // A status of stop alone does not remove a meeting; only delete does.
    EXPECT_EQ(store.GET(22).value(), stopped);
    EXPECT_EQ(store.GET(23).error(), "notFound");
    EXPECT_TRUE(deleted->BroadcastCH.Closed());
    EXPECT_EQ(whiteboardStops.load(), 1);
    auto stoppedRoom = desktopStopped.get_future();
    // The hook need not have run by the time CleanUp returns, so the test waits for it and does
    // not check at once.
    ASSERT_EQ(stoppedRoom.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(stoppedRoom.get(), 23);
    EXPECT_TRUE(log.contains("delete meet from store :  23"));
    EXPECT_TRUE(log.contains("meet BroadcastCH stop :  23"));
    EXPECT_TRUE(log.contains("delete meet from store com :  23"));
    // A message for the dropped meeting is refused quietly.
    deleted->AddMessageTo(messageFor(deleted, "late"));
    EXPECT_EQ(deleted->BroadcastCH.Size(), 0u);

    ext = meeting::Extensions();  // the hooks refer to this test's locals
    // Waits for background work while the locals above still exist.
    meeting::WaitForBackground();
}

TEST_F(StoreTest, AnEndedMeetingIsRefusedAtOnceAndDroppedByTheNextCleanUp) {
    fakes::PublisherScope node;
    // Set before InitMeetStore so that the periodic clean-up starts with the short interval.
    store.CleanupInterval = 200ms;
    store.InitMeetStore();
    store.InitMeetStore();  // a second call starts nothing
    storage.addMeet(40);
    auto meet = store.GetOrCreate(40).value();

    // The dispatcher path a moderator's end_meet takes.
    meet->SetStatus("stop");
    // The meeting is still registered and its stored row is not marked deleted, so the refusal
    // comes from the live meeting's status.
    EXPECT_EQ(store.GetOrCreate(40).error(), "IsDelete");
    meet->SetStatus("delete");
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // Polls for up to 3 seconds. With a 200 ms interval that leaves room for many clean-up rounds
    // on a slow machine.
    while (store.GET(40).has_value() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(store.GET(40).error(), "notFound");
}

TEST_F(StoreTest, AMeetingWithoutParticipantsStaysLiveWithItsState) {
    storage.addMeet(50);
    auto meet = store.GetOrCreate(50).value();
    auto user = fakes::makeUser(meet, "a");
    meet->AddUser(user);
    meet->SetActivePanel(main::Player);
    meet->RemoveUser("a");
    store.CleanUp();
    auto again = store.GetOrCreate(50).value();
    // The same object with its Player panel and a single database read show that the meeting was
    // kept, not loaded again.
    EXPECT_EQ(again, meet);
    EXPECT_EQ(again->ActivePanel, main::Player);
    EXPECT_EQ(storage.meetInfoReads.load(), 1);
}

TEST_F(StoreTest, ReadsThatMustNotWaitSkipABusyStoreAndListingsAreCopies) {
    storage.addMeet(21);
    storage.addMeet(20);
    auto first = store.GetOrCreate(21).value();
    auto second = store.GetOrCreate(20).value();

    EXPECT_EQ(store.GetWithoutWaiting(21), first);
    // Null stands for an unknown meeting here and for a busy store below, so a caller cannot tell
    // the two apart.
    EXPECT_EQ(store.GetWithoutWaiting(99), nullptr);
    // Meeting 21 was loaded first, yet 20 is listed first: the listing goes by id, not by load
    // order.
    EXPECT_EQ(store.LiveMeetings(), (std::vector<MeetService::MeetingPtr>{second, first}));

    // While another task holds the store lock (a first load reading the
    // database), the live meeting is not waited for.
    std::promise<void> held, release;
    // The lock must be held by a different thread to act as another task. Waiting on held makes
    // sure that it is taken before the lookup, and release keeps it taken until the lookup has
    // returned.
    std::thread holder([&] {
        std::lock_guard lock(store.Mu);
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    EXPECT_EQ(store.GetWithoutWaiting(21), nullptr);
    release.set_value();
    holder.join();
    EXPECT_EQ(store.GetWithoutWaiting(21), first);
}

// ------------------------------------------------------------ idle meetings

class IdleStoreTest : public StoreTest {
  protected:
    // Sets a short idle limit and records the id of each meeting that is about to be unloaded.
    void SetUp() override {
        store.IdleUnloadAfter = kIdle;
        hooks.BeforeUnloadMeet = [this](const MeetService::MeetingPtr& meet) {
            std::lock_guard lock(mutex);
            unloaded.push_back(meet->ID);
        };
    }
    // Long enough for a meeting last in use before the call to count as idle.
    static void waitOutTheIdlePeriod() { std::this_thread::sleep_for(kIdle + 50ms); }

    static constexpr auto kIdle = 100ms;
    std::mutex mutex;
    std::vector<int32_t> unloaded;
};

TEST_F(IdleStoreTest, AnIdleMeetingIsUnloadedAndLoadsAgainFreshOnDemand) {
    logger::LogCapture log;
    storage.addMeet(60);
    auto first = store.GetOrCreate(60).value();
    first->SetActivePanel(main::Player);
    store.CleanUp();  // idle, but not for long enough
    EXPECT_EQ(store.GET(60).value(), first);

    waitOutTheIdlePeriod();
    store.CleanUp();
    EXPECT_EQ(store.GET(60).error(), "notFound");
    EXPECT_TRUE(first->BroadcastCH.Closed());
    EXPECT_EQ(unloaded, std::vector<int32_t>{60});
    EXPECT_TRUE(log.contains("unload idle meet from store :  60"));
    EXPECT_TRUE(log.contains("meet BroadcastCH stop :  60"));

    // The next connection loads it again from the database, with its
    // in-memory state started afresh.
    auto again = store.GetOrCreate(60).value();
    // A different object, back on the whiteboard panel: the Player panel set earlier lived only in
    // memory and went with the first one.
    EXPECT_NE(again, first);
    EXPECT_EQ(again->GetStatus(), "run");
    EXPECT_EQ(again->ActivePanel, main::ProfessionalWhiteboard);
    EXPECT_EQ(storage.meetInfoReads.load(), 2);
}

TEST_F(IdleStoreTest, AMeetingInUseIsNeverUnloaded) {
    for (int id : {70, 71, 72, 73}) storage.addMeet(id);
    auto connected = store.GetOrCreate(70).value();
    connected->AddUser(fakes::makeUser(connected, "a"));
    auto leftLater = store.GetOrCreate(71).value();
    leftLater->AddUser(fakes::makeUser(leftLater, "b"));
    auto asked = store.GetOrCreate(72).value();
    auto ended = store.GetOrCreate(73).value();
    ended->SetStatus("stop");  // ended meetings go by the delete path, one second later

    // By now all four meetings were created longer ago than the limit, so those that survive the
    // next CleanUp do so because of their use or status.
    waitOutTheIdlePeriod();
    EXPECT_EQ(store.GetOrCreate(72).value(), asked);  // asked for again: somebody is joining
    store.CleanUp();                                  // sees 70 and 71 occupied
    // The CleanUp before this saw meeting 71 occupied, so its idle time counts from then at the
    // earliest, and the CleanUp right after still keeps it.
    leftLater->RemoveUser("b");
    store.CleanUp();
    for (int id : {70, 71, 72, 73}) EXPECT_TRUE(store.GET(id).has_value()) << id;

    waitOutTheIdlePeriod();
    store.CleanUp();
    EXPECT_EQ(store.GET(70).value(), connected);
    EXPECT_EQ(store.GET(71).error(), "notFound");  // idle since its last participant left
    EXPECT_EQ(store.GET(72).error(), "notFound");
    EXPECT_EQ(store.GET(73).value(), ended);
    // The hook appends under this mutex, so the list is read under it too.
    std::lock_guard lock(mutex);
    EXPECT_EQ(unloaded, (std::vector<int32_t>{71, 72}));
}

TEST_F(IdleStoreTest, ZeroKeepsIdleMeetingsLive) {
    // Zero turns unloading off; it does not mean a limit that is reached at once. The fixture's
    // limit is replaced before the meeting is created.
    store.IdleUnloadAfter = 0ms;
    storage.addMeet(80);
    auto meet = store.GetOrCreate(80).value();
    store.CleanUp();
    waitOutTheIdlePeriod();
    store.CleanUp();
    EXPECT_EQ(store.GET(80).value(), meet);
    EXPECT_TRUE(unloaded.empty());
}

}  // namespace
