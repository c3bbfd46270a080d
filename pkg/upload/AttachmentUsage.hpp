#pragma once
// What a meeting's whiteboard attachments take on disk, counted from the
// folder itself (so that it holds across restarts): the files and their bytes
// under "./up/awb/{meetId}/".
#include <cstdint>
#include <mutex>

namespace upload {

struct AttachmentUsage {
    int64_t files = 0;
    int64_t bytes = 0;
};

AttachmentUsage attachmentUsage(int32_t meetId);

// Held from counting to placing the new file, so that two uploads at once
// cannot both take the last room.
std::mutex& attachmentPlacing();

}  // namespace upload
