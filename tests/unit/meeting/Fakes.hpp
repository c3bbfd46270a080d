/*
 * Lets tests run meetings without a network and look at the responses that would have gone out.
 * Both doubles decode the serialized bytes, so tests compare message fields, and each guards its
 * records with its own mutex, so that other threads may call it while a test reads. A publisher
 * receives broadcasts only while a PublisherScope lends it. makeMeeting comes first, then
 * makeUser, which takes the default permission from the meeting; the test itself adds the user to
 * the meeting.
 */
#pragma once
// Test doubles for the meeting runtime's two transport seams: a connection
// that records what was sent to it, and a channel publisher that records the
// publications. Shared by the runtime's unit tests.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dto/RealtimeCodec.hpp"
#include "dto/messaging.pb.h"
#include "pkg/meeting/ClientHandle.hpp"
#include "pkg/meeting/Meeting.hpp"
#include "pkg/meeting/NodeMaster.hpp"
#include "pkg/meeting/User.hpp"

namespace fakes {

inline main::MessageResponse decodeResponse(const std::string& bytes) {
    main::MessageResponse response;
    // A failed decode may leave some fields filled, so the response is cleared and a test sees an
    // empty one.
    if (!dto::Decode(bytes, response)) response.Clear();
    return response;
}

class FakeClient : public meeting::ClientHandle {
  public:
    explicit FakeClient(std::string userId = "pid") : userId_(std::move(userId)) {}

    std::expected<void, meeting::SendError> Send(std::string data) override {
        std::lock_guard lock(mutex_);
        // After Close() or Disconnect() a send fails and leaves no record, so Received() lists
        // accepted messages only.
        if (closed_) return std::unexpected(meeting::SendError{true, "client closed"});
        sent_.push_back(std::move(data));
        changed_.notify_all();
        return {};
    }
    void Disconnect() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Counts each call, even on a client that is already closed, so a test can notice a
        // repeated disconnect.
        ++disconnects_;
        changed_.notify_all();
    }
    bool IsSubscribed(std::string_view channel) const override {
        std::lock_guard lock(mutex_);
        // The set is keyed by std::string and has no lookup by string_view, hence the conversion.
        return channels_.contains(std::string(channel));
    }
    std::string UserID() const override { return userId_; }

    void Subscribe(const std::string& channel) {
        std::lock_guard lock(mutex_);
        channels_.insert(channel);
    }
    // Closes the client without raising the disconnect count, so a test can set up a dead
    // connection and still count the Disconnect() calls.
    void Close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // Decodes everything afresh into a new vector on each call; messages sent later do not appear
    // in it.
    std::vector<main::MessageResponse> Received() const {
        std::lock_guard lock(mutex_);
        std::vector<main::MessageResponse> out;
        for (const auto& bytes : sent_) out.push_back(decodeResponse(bytes));
        return out;
    }
    size_t Disconnects() const {
        std::lock_guard lock(mutex_);
        return disconnects_;
    }
    bool Closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

  private:
    const std::string userId_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> sent_;
    std::set<std::string> channels_;
    bool closed_ = false;
    size_t disconnects_ = 0;
};

class FakePublisher : public meeting::ChannelPublisher {
  public:
    struct Publication {
        std::string channel;
        main::MessageResponse response;
    };

    std::expected<void, std::string> Publish(const std::string& channel,
                                             std::string data) override {
        std::lock_guard lock(mutex_);
        // A failing publish is not recorded, so it does not count towards WaitFor() either.
        if (!failWith_.empty()) return std::unexpected(failWith_);
        published_.push_back({channel, decodeResponse(data)});
        changed_.notify_all();
        return {};
    }
    std::vector<Publication> Published() const {
        std::lock_guard lock(mutex_);
        return published_;
    }
    // The error stays in force for every later publish until it is replaced; an empty string makes
    // publishing succeed again.
    void FailWith(std::string error) {
        std::lock_guard lock(mutex_);
        failWith_ = std::move(error);
    }
    // Waits until at least n publications have arrived.
    bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        // The condition is tested before sleeping, so publications that arrived earlier count too:
        // n is the total since the publisher was made. Returns false if the time runs out first.
        return changed_.wait_for(lock, timeout, [&] { return published_.size() >= n; });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Publication> published_;
    std::string failWith_;
};

// Lends a fake publisher as the broadcast target while alive.
class PublisherScope {
  public:
    // Declared before the lease, so it is destroyed after it: the loan ends while the publisher
    // still exists.
    std::shared_ptr<FakePublisher> publisher = std::make_shared<FakePublisher>();

  private:
    lifetime::Lease lent_ = meeting::LendNodeMaster(*publisher);
};

// Gives a running meeting in which userCount is the limit on users, not the number present. The
// default permission allows audio and chat.
inline std::shared_ptr<meeting::Meeting> makeMeeting(int32_t id = 7, int32_t userCount = 10) {
    auto meet = std::make_shared<meeting::Meeting>();
    meet->ID = id;
    meet->IDstr = std::to_string(id);
    meet->Status = "run";
    auto info = std::make_shared<main::MeetInfo>();
    info->set_id(id);
    info->set_title("Weekly");
    info->set_usercount(userCount);
    meet->Info.store(info);
    meet->Files = std::make_shared<meeting::Files>();
    auto def = std::make_shared<main::Permission>();
    def->set_audio(true);
    def->set_chat(true);
    meet->Permission = def;
    meet->OfficeFileDto = std::make_shared<main::OfficeFileDto>();
    meet->VideoPlayerDto = std::make_shared<main::VideoPlayerDto>();
    meet->DesktopStreamingDto = std::make_shared<main::DesktopStreamingDto>();
    return meet;
}

// Role, hidden flag and id go into both the participant and the room record, which must agree. A
// null meet is allowed and leaves out the permission and the meeting id. Without a client the user
// gets a new FakeClient whose id matches the room record, for example pid-a for user a.
inline std::shared_ptr<meeting::User> makeUser(const std::shared_ptr<meeting::Meeting>& meet,
                                               const std::string& id, int32_t role = 0,
                                               bool hidden = false,
                                               std::shared_ptr<FakeClient> client = nullptr) {
    auto user = std::make_shared<meeting::User>();
    user->Participant = std::make_shared<main::Participant>();
    user->Participant->set_id(id);
    user->Participant->set_name("name-" + id);
    user->Participant->set_role(role);
    user->Participant->set_ishidden(hidden);
    // Copies the values rather than sharing the record, so changing one user's permission leaves
    // the meeting's default alone.
    if (meet && meet->Permission) *user->Participant->mutable_permission() = *meet->Permission;
    user->UserRoom = std::make_shared<main::UserRoom>();
    user->UserRoom->set_id(id);
    user->UserRoom->set_pid("pid-" + id);
    user->UserRoom->set_username("name-" + id);
    user->UserRoom->set_joinrole(role);
    user->UserRoom->set_ishidden(hidden);
    if (meet) user->UserRoom->set_meetinfoid(meet->ID);
    user->Client = client ? client : std::make_shared<FakeClient>("pid-" + id);
    user->SetMeet(meet);
    return user;
}

// The cast is not checked at run time, so use it only for users whose client is a FakeClient, as
// makeUser gives them.
inline std::shared_ptr<FakeClient> clientOf(const std::shared_ptr<meeting::User>& user) {
    return std::static_pointer_cast<FakeClient>(user->Client);
}

}  // namespace fakes

namespace fakes {

// Users and their meeting refer to each other; tests break the cycle at the end.
inline void dropUsers(const std::shared_ptr<meeting::Meeting>& meet) {
    if (!meet) return;
    // The loop walks a snapshot because it removes entries from the live map as it goes.
    const auto users = meet->Users.Snapshot();
    for (const auto& [id, user] : *users) meet->Users.Remove(id);
}

}  // namespace fakes
