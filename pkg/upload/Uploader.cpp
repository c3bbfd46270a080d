/*
 * Resolves a meeting id, participant id and join key into the live meeting and that participant's
 * permission. The checks run in that order, and the first to fail decides the refusal.
 */
#include "pkg/upload/Uploader.hpp"

#include "pkg/MeetService/MeetStore.hpp"
#include "pkg/meeting/Meeting.hpp"
#include "pkg/meeting/User.hpp"
#include "pkg/webserver/ApiText.hpp"

namespace upload {

std::expected<Uploader, UploaderRefusal> FindUploader(int32_t meetId,
                                                      const std::string& participantId,
                                                      const std::string& joinKey) {
    auto meet = MeetService::GET(meetId);
    if (!meet) return std::unexpected(UploaderRefusal::meetNotFound);
    auto user = (*meet)->GetUser(participantId);
    if (!user || !*user) return std::unexpected(UploaderRefusal::userNotFound);
    const auto& seat = (*user)->UserRoom;
    // An empty key is refused before the comparison, so it can never match a seat whose pid is
    // empty.
    if (joinKey.empty() || !seat || !webserver::EqualConstantTime(joinKey, seat->pid()))
        return std::unexpected(UploaderRefusal::userNotFound);
    Uploader uploader;
    uploader.meet = *meet;
    // When the meeting yields no permission for the user, a default message with nothing set
    // stands in.
    uploader.permission = (*meet)->PermissionOf(**user).value_or(main::Permission());
    return uploader;
}

}  // namespace upload
