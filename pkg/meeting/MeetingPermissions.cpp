// The permission operations of a meeting: the default and moderator sets and
// the effective set of each participant, all guarded by the meeting's lock.
#include "pkg/meeting/Meeting.hpp"
#include "pkg/meeting/User.hpp"

namespace meeting {

std::optional<main::Permission> Meeting::PermissionOf(const User& user) const {
    std::lock_guard lock(Mu);
    if (!user.Participant) return std::nullopt;
    return user.Participant->permission();
}

main::Permission Meeting::StartingPermission(bool moderator) const {
    std::lock_guard lock(Mu);
    const auto& chosen = moderator ? AdminPermission : Permission;
    return chosen ? *chosen : main::Permission();
}

std::optional<main::UserRoom> Meeting::SetUserPermission(const User& user,
                                                         const main::Permission& permission,
                                                         const std::string& permissionText) {
    std::lock_guard lock(Mu);
    if (user.Participant) *user.Participant->mutable_permission() = permission;
    if (!user.UserRoom) return std::nullopt;
    user.UserRoom->set_permissionstr(permissionText);
    return *user.UserRoom;
}

main::MeetInfo Meeting::SetDefaultPermission(const main::Permission& permission,
                                             const std::string& permissionText) {
    std::lock_guard lock(Mu);
    Permission = std::make_shared<const main::Permission>(permission);
    const auto current = Info.load();
    auto updated =
        current ? std::make_shared<main::MeetInfo>(*current) : std::make_shared<main::MeetInfo>();
    updated->set_permissionstr(permissionText);
    main::MeetInfo stored = *updated;
    Info.store(std::move(updated));
    const auto users = Users.Snapshot();
    for (const auto& [id, user] : *users) {
        if (user && user->Participant && user->Participant->role() == 0)
            *user->Participant->mutable_permission() = permission;
    }
    return stored;
}

}  // namespace meeting
