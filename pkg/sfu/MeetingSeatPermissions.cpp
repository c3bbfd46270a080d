/*
 * Finds what a seat may publish by looking up its meeting, then its user there. An empty optional
 * means "ask again", while a default allowance is the final answer for a bad room name, an unknown
 * seat or a user without a permission set.
 */
#include "pkg/sfu/MeetingSeatPermissions.hpp"

#include <charconv>

#include "pkg/MeetService/MeetStore.hpp"
#include "pkg/meeting/Meeting.hpp"
#include "pkg/meeting/User.hpp"

namespace sfu {

std::optional<janus::MediaAllowance> MeetingSeatPermissions::allowance(
    const std::string& room, const std::string& seat) const {
    int32_t id = 0;
    const auto [end, error] = std::from_chars(room.data(), room.data() + room.size(), id);
    // "12a" parses as 12 but stops early, so the end is compared too.
    if (error != std::errc() || end != room.data() + room.size()) return janus::MediaAllowance{};
    // Never waits for the store: a meeting being loaded is asked again shortly.
    const auto meet = MeetService::Store().GetWithoutWaiting(id);
    if (!meet) return std::nullopt;
    const auto user = meet->Users.Load(seat);
    if (!user) return janus::MediaAllowance{};
    const auto permission = meet->PermissionOf(*user);
    if (!permission) return janus::MediaAllowance{};
    return janus::MediaAllowance{permission->audio(), permission->video(), permission->screen()};
}

}  // namespace sfu
