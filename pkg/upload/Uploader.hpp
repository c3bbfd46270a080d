#pragma once
// Who uploads into which meeting: the live meeting of a decimal id and the
// permission of one of its connected participants.
#include <cstdint>
#include <expected>
#include <string>

#include "dto/model.pb.h"
#include "pkg/meeting/Types.hpp"

namespace upload {

struct Uploader {
    meeting::MeetingPtr meet;
    main::Permission permission;
};

enum class UploaderRefusal { meetNotFound, userNotFound };

// Only live meetings count; a stored one is not loaded. Blocks on the store lock.
std::expected<Uploader, UploaderRefusal> FindUploader(int32_t meetId,
                                                      const std::string& participantId);

}  // namespace upload
