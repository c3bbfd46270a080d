/*
 * Keeps meetings, seats, chats and connections in plain containers and serves them through a table
 * of lambdas that is lent to the meeting code. Tests fill the containers with addMeet and addSeat,
 * run the code under test, then read the containers or the recorded calls back. One mutex guards
 * the containers; the lambdas and helpers take it themselves, so a test that locks it directly
 * must let go before calling either. The delay and the two failure flags let a test slow down or
 * break particular reads.
 */
#pragma once
// An in-memory stand-in for the persistence calls of the meeting runtime,
// lent for the lifetime of the object.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/meeting/ChatMaps.hpp"
#include "pkg/meeting/Files.hpp"
#include "pkg/meeting/Storage.hpp"

namespace fakes {

// The lambdas capture this, so the object must stay where it was built; its mutex and atomic
// members already rule out copying and moving.
class FakeStorage {
  public:
    FakeStorage() {
        auto& s = functions_;
        s.GetMeetInfo = [this](int32_t id) -> meeting::Stored<main::MeetInfo> {
            // Counted before the lookup, so reads of unknown ids count too. The sleep comes before
            // the lock, so slow reads can overlap instead of queueing.
            ++meetInfoReads;
            if (loadDelay.count() > 0) std::this_thread::sleep_for(loadDelay);
            std::lock_guard lock(mutex);
            const auto it = meets.find(id);
            if (it == meets.end()) return std::unexpected(std::string("record not found"));
            return it->second;
        };
        s.EditMeetInfo = [this](main::MeetInfo meet) -> meeting::Stored<void> {
            std::lock_guard lock(mutex);
            meets[meet.id()] = meet;
            // The map keeps just the latest state, while this list keeps each edit in order.
            editedMeets.push_back(meet);
            return {};
        };
        s.GetParticipant = [this](const std::string& pid) -> meeting::Stored<main::UserRoom> {
            std::lock_guard lock(mutex);
            // A seat can have an empty pid, for instance one created by seat() for an unknown id,
            // and an empty request must not match it.
            if (pid.empty()) return std::unexpected(std::string("record not found"));
            for (const auto& [id, seat] : seats) {
                if (seat.pid() != pid) continue;
                main::UserRoom found = seat;
                // The meeting is joined into the returned copy at read time, so it reflects the
                // latest edit. If the meeting is unknown, the seat is returned without it.
                if (const auto m = meets.find(seat.meetinfoid()); m != meets.end())
                    *found.mutable_meetinfo() = m->second;
                return found;
            }
            return std::unexpected(std::string("record not found"));
        };
        s.UpdateParticipant = [this](main::UserRoom seat) -> meeting::Stored<void> {
            std::lock_guard lock(mutex);
            // The joined meeting is dropped before storing, otherwise a stale copy would stay in
            // the seat; GetParticipant attaches the current one.
            seat.clear_meetinfo();
            seats[seat.id()] = seat;
            return {};
        };
        s.SetParticipantsPermission = [this](int32_t meetId, const std::string& text) {
            std::lock_guard lock(mutex);
            // Only seats with join role 0 in this meeting change; other roles keep their own
            // permission text.
            for (auto& [id, seat] : seats)
                if (seat.meetinfoid() == meetId && seat.joinrole() == 0)
                    seat.set_permissionstr(text);
        };
        s.GetChatList = [this](int32_t meetId) -> meeting::Stored<meeting::ChatLists> {
            std::lock_guard lock(mutex);
            if (failChat) return std::unexpected(std::string("chat table broken"));
            std::vector<meeting::ChatPtr> rows;
            for (const auto& chat : chats)
                if (chat.meet_id() == meetId && !chat.isdelete())
                    rows.push_back(std::make_shared<main::Chat>(chat));
            meeting::ChatLists lists;
            meeting::AddChatToMaps(lists.ChatList, lists.PrivateChatList, rows);
            return lists;
        };
        s.AddChat = [this](main::Chat chat) -> meeting::Stored<void> {
            std::lock_guard lock(mutex);
            chats.push_back(chat);
            return {};
        };
        s.EditChat = [this](main::Chat chat) -> meeting::Stored<void> {
            std::lock_guard lock(mutex);
            for (auto& c : chats)
                if (c.id() == chat.id()) c = chat;
            // An id that matches nothing changes nothing and still counts as success.
            return {};
        };
        s.DeleteChat = [this](const std::string& id) {
            std::lock_guard lock(mutex);
            // The row is only marked. GetChatList then leaves it out, but a test can still find it
            // in chats.
            for (auto& c : chats)
                if (c.id() == id) c.set_isdelete(true);
        };
        s.GetFileList = [this](int32_t meetId) -> meeting::Stored<std::shared_ptr<meeting::Files>> {
            std::lock_guard lock(mutex);
            if (failFiles) return std::unexpected(std::string("file table broken"));
            // The meeting id plays no part: each call builds a new list with one blank 30-page
            // file under key 0.
            auto files = std::make_shared<meeting::Files>();
            auto blank = std::make_shared<main::FileModel>();
            blank->set_name("default file ");
            blank->set_page_count(30);
            files->Files[0] = blank;
            return files;
        };
        s.AddConnection = [this](main::Connection connection) -> meeting::Stored<void> {
            std::lock_guard lock(mutex);
            connections.push_back(connection);
            return {};
        };
        s.SetConnectionStatus = [this](const std::string& id, const std::string& status) {
            std::lock_guard lock(mutex);
            // Status calls are recorded as id and status pairs; the stored connections stay as
            // they were added.
            statuses.emplace_back(id, status);
        };
        // Lending comes last, once every function above has been assigned.
        lent_ = meeting::LendStorage(functions_);
    }

    void addMeet(int32_t id, int32_t userCount = 10, const std::string& permissionStr = "") {
        main::MeetInfo info;
        info.set_id(id);
        info.set_title("Meeting " + std::to_string(id));
        info.set_usercount(userCount);
        info.set_permissionstr(permissionStr);
        // Fixed, recognisable passwords let tests search the log for them.
        info.set_userpass("user-secret");
        info.set_adminpass("admin-secret");
        std::lock_guard lock(mutex);
        meets[id] = info;
    }
    main::UserRoom& addSeat(int32_t meetId, const std::string& id, int32_t role = 0) {
        std::lock_guard lock(mutex);
        // An existing seat with this id is reused, and fields not set below keep their values. The
        // reference stays valid as other seats are added, but using it is not covered by the lock,
        // which ends on return.
        auto& seat = seats[id];
        seat.set_id(id);
        seat.set_pid("pid-" + id);
        seat.set_meetinfoid(meetId);
        seat.set_username("name-" + id);
        seat.set_joinrole(role);
        return seat;
    }
    main::UserRoom seat(const std::string& id) {
        std::lock_guard lock(mutex);
        // Asking for an unknown id inserts a default seat, so the map grows by one.
        return seats[id];
    }
    main::MeetInfo meet(int32_t id) {
        std::lock_guard lock(mutex);
        return meets[id];
    }

    std::mutex mutex;
    std::map<int32_t, main::MeetInfo> meets;
    std::map<std::string, main::UserRoom> seats;
    std::vector<main::Chat> chats;
    std::vector<main::Connection> connections;
    std::vector<main::MeetInfo> editedMeets;
    std::vector<std::pair<std::string, std::string>> statuses;
    std::atomic<int> meetInfoReads{0};
    std::chrono::milliseconds loadDelay{0};
    bool failChat = false;
    bool failFiles = false;

  private:
    meeting::Storage functions_;
    lifetime::Lease lent_;  // last: taken back before the fields the functions use go
};

}  // namespace fakes
