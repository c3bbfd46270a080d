#include "pkg/meeting/Meeting.hpp"

#include "dto/RealtimeCodec.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/meeting/NodeMaster.hpp"
#include "pkg/meeting/User.hpp"

namespace meeting {

void Meeting::SetInfo(MeetInfoPtr info) {
    std::lock_guard lock(Mu);
    Info.store(std::move(info));
}

bool Meeting::AllowAddUser() {
    const auto info = Info.load();
    const int32_t online = OnlineUserCount.load();
    LOG("user count in ", info ? info->title() : std::string(), " : ", online);
    return info && online < info->usercount();
}

void Meeting::AddUser(const UserPtr& user) {
    if (!user || !user->Participant) return;
    if (Users.Store(user->Participant->id(), user)) OnlineUserCount.fetch_add(1);
}

void Meeting::RemoveUser(const std::string& participantId) {
    if (Users.Remove(participantId)) OnlineUserCount.fetch_sub(1);
}

bool Meeting::RemoveUserIf(const std::string& participantId, const UserPtr& user) {
    if (!user) return false;
    if (!Users.Remove(participantId, user)) return false;
    OnlineUserCount.fetch_sub(1);
    return true;
}

std::expected<UserPtr, std::string> Meeting::GetUser(const std::string& participantId) const {
    if (auto user = Users.Load(participantId)) return user;
    return std::unexpected(std::string("notFound"));
}

void Meeting::AddMessageTo(ClientMessage message) {
    switch (BroadcastCH.TryPut(std::move(message))) {
        case MessageQueue::PutResult::ok:
            return;
        case MessageQueue::PutResult::full:
            LOG("error in add message to meet ............... : ", ID);
            return;
        case MessageQueue::PutResult::closed:
            return;  // the meeting was dropped from the store
    }
}

void Meeting::BroadcastResponseWithLock(const main::MessageResponse& response) {
    std::expected<std::string, dto::CodecError> bytes;
    {
        std::lock_guard lock(Mu);
        bytes = dto::Encode(response);
    }
    if (!bytes) {
        LOG(bytes.error().message);
        return;
    }
    publish(std::move(*bytes));
}

void Meeting::BroadcastResponseWithoutLock(const main::MessageResponse& response) {
    auto bytes = dto::Encode(response);
    if (!bytes) {
        LOG(bytes.error().message);
        return;
    }
    publish(std::move(*bytes));
}

void Meeting::publish(std::string data) {
    ChannelPublisher* node = NodeMaster();
    if (!node) {
        LOG("nodeMaster not found");
        return;
    }
    if (auto published = node->Publish(Channel(), std::move(data)); !published)
        LOGF("error publishing to channel: {}", published.error());
}

std::map<std::string, std::shared_ptr<main::Participant>> Meeting::GetUsersAsMap() const {
    std::map<std::string, std::shared_ptr<main::Participant>> result;
    const auto users = Users.Snapshot();
    for (const auto& [id, user] : *users) {
        if (!user || !user->Participant || user->Participant->ishidden()) continue;
        result[id] = user->Participant;
    }
    return result;
}

void Meeting::ChangPanel(const main::PanelController& panel) {
    SetActivePanel(panel.active_panel());
    main::MessageResponse response;
    *response.mutable_panel_controller() = panel;
    BroadcastResponseWithoutLock(response);
}

void Meeting::SetActivePanel(main::ActivePanelType panel) {
    std::lock_guard lock(Mu);
    ActivePanel = panel;
}

std::string Meeting::GetStatus() const {
    std::lock_guard lock(Mu);
    return Status;
}

void Meeting::SetStatus(std::string status) {
    std::lock_guard lock(Mu);
    Status = std::move(status);
}

main::MeetInfo Meeting::MarkEnded() {
    std::lock_guard lock(Mu);
    Status = "stop";
    const auto current = Info.load();
    auto updated =
        current ? std::make_shared<main::MeetInfo>(*current) : std::make_shared<main::MeetInfo>();
    updated->set_isdelete(true);
    main::MeetInfo stored = *updated;
    Info.store(std::move(updated));
    return stored;
}

}  // namespace meeting
