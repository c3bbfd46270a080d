#pragma once
// The client envelopes of the load, in their binary form (the server runs with
// use_json off): a public chat message whose text carries its sender and the
// moment it was posted, and the reading of that text back out of the chat
// broadcast each participant receives.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace benchmeeting {

struct ChatStamp {
    uint32_t sender = 0;       // participant index in the load
    int64_t postedMicros = 0;  // load clock when it was handed to the connection
};

// MessageRequest { chatMessage { type: new, chat { text } } }.
std::string EncodeChat(const ChatStamp& stamp);

// The stamp of a MessageResponse that is a new public chat message of this
// load; nothing for every other envelope (joins, statuses, foreign texts).
// Not thread-safe: it reuses one arena.
std::optional<ChatStamp> DecodeChat(std::string_view envelope);

// MessageRequest { ProfessionalWhiteboard { type: update, doc_id "1", file_id 0,
// update } }: a whiteboard update of about `bytes` bytes (base64 of a payload
// that carries the stamp), for the page every meeting shows first.
std::string EncodeBoardUpdate(const ChatStamp& stamp, size_t bytes);

// The stamp of a relayed whiteboard update of this load; nothing otherwise.
std::optional<ChatStamp> DecodeBoardUpdate(std::string_view envelope);

}  // namespace benchmeeting
