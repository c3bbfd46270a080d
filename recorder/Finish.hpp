#pragma once
// Turns the fragmented parts a recording wrote into the one ordinary MP4 its
// owner downloads. The file appears under its name only when complete (it is
// written beside it and renamed), so a download never sees half of it.
#include <expected>
#include <string>
#include <vector>

namespace recorder {

// Parts that hold nothing are left out; one part is rewritten, several are
// joined in order. When that fails the parts are kept as they are (each is
// playable): the first under `target`, the others numbered beside it.
std::expected<void, std::string> finishParts(const std::string& ffmpeg,
                                             const std::vector<std::string>& parts,
                                             const std::string& target, const std::string& workDir,
                                             int logFd);

// "name-2.mp4" for part 2 of "name.mp4".
std::string numberedName(const std::string& target, int number);

}  // namespace recorder
