#pragma once
// Who uploads into which meeting: the live meeting of a decimal id and the
// permission of one of its connected participants, proven by its join key.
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
// The participant id is known to everyone in the meeting, so the uploader also
// proves who it is with its seat's join key; a wrong or missing key is refused
// as an unknown participant.
std::expected<Uploader, UploaderRefusal> FindUploader(int32_t meetId,
                                                      const std::string& participantId,
                                                      const std::string& joinKey);

}  // namespace upload
