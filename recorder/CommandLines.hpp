#pragma once
// The command lines of a recording's programs, kept apart from running them
// so that what each program is told can be read and checked in one place.
#include <string>
#include <vector>

#include "recorder/Orders.hpp"
#include "recorder/Settings.hpp"

namespace recorder {

// Xvfb choosing a free display itself and writing its number to descriptor 3,
// run through sh so that descriptor 3 is the file `displayFile`.
std::vector<std::string> displayArgs(const Settings& settings, const std::string& displayFile);

// A sound server with one null sink ("rec") whose monitor the encoder reads,
// reachable only through the unix socket `socketPath`.
std::vector<std::string> soundArgs(const std::string& socketPath);

// The seat link of the meeting server, in the front end's recording view.
std::string seatLink(const std::string& meetServer, const std::string& seatKey);

std::vector<std::string> browserArgs(const Settings& settings, const std::string& profileDir,
                                     const std::string& url);

struct EncoderTarget {
    Kind kind = Kind::record;
    std::string filePath;  // fragmented MP4 being written
    std::string rtmpUrl;
};

// Display and sound into H.264 and AAC: a fragmented MP4 (a crash leaves it
// playable), FLV to the RTMP target, or both from the one encoding.
std::vector<std::string> encoderArgs(const Settings& settings, int display,
                                     const std::string& soundSocket, const EncoderTarget& target);

// Joins fragmented parts (one or several) into one ordinary MP4 at `output`.
std::vector<std::string> finishArgs(const std::vector<std::string>& parts,
                                    const std::string& listFile, const std::string& output);

}  // namespace recorder
