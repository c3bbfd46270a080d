#pragma once
// What the meeting server asks for, read from a verified token's claims. The
// carried Secret must equal the configured one; a start must name a kind, a
// seat, a plain file name (when a file is written) and an rtmp:// or rtmps://
// target (when streamed). A refusal says which, with the HTTP status to answer.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace recorder {

enum class Kind { record, stream, both };

inline bool writesFile(Kind kind) {
    return kind != Kind::stream;
}
inline bool streams(Kind kind) {
    return kind != Kind::record;
}
std::string_view kindName(Kind kind);

struct StartOrder {
    std::string seatKey;  // UserPID: the seat link the browser opens
    int32_t meetId = 0;
    Kind kind = Kind::record;
    std::string rtmpUrl;   // only when streamed
    std::string fileName;  // only when a file is written
};

struct StopOrder {
    int32_t meetId = 0;
};

struct Refusal {
    int status = 400;  // 401 for a wrong secret, 400 for a malformed order
    std::string message;
};

std::expected<StartOrder, Refusal> startOrderOf(const nlohmann::json& claims,
                                                std::string_view secret);
std::expected<StopOrder, Refusal> stopOrderOf(const nlohmann::json& claims,
                                              std::string_view secret);

// Equal texts, in a time that does not depend on where they differ or on
// their lengths.
bool secretMatches(std::string_view given, std::string_view expected);

// An RTMP target the encoder may be pointed at: rtmp:// or rtmps://, a host,
// and none of the characters the encoder's output list gives a meaning.
std::expected<void, std::string> checkStreamUrl(std::string_view url);

// A file name of one plain component ending in ".mp4".
std::expected<void, std::string> checkFileName(std::string_view name);

}  // namespace recorder
