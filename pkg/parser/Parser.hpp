#pragma once
// Participants talk to the server through MessageRequest envelopes published
// on their meeting channel. GetMessage decodes one and queues it on the
// meeting; the meeting's dispatcher calls Parse for each queued message, one
// at a time, in order. Join sends a joining participant the whole meeting
// state; EndMeet ends a meeting.
#include <expected>
#include <string>
#include <string_view>

#include "pkg/meeting/ClientHandle.hpp"
#include "pkg/meeting/ClientMessage.hpp"
#include "pkg/meeting/Types.hpp"

namespace parser {

// Decodes the data (encoding per Use_json) and queues it on the sender's
// meeting while that is running. Returns the decoding error.
std::expected<void, std::string> GetMessage(std::string_view data, const meeting::UserPtr& user);

// Hands one queued message to the handler of its kind.
void Parse(const meeting::ClientMessage& message);

// Sends the user its MeetStatus (with a media token), records its new
// connection, announces it to the meeting unless hidden, and sends it the
// whiteboard's active document. Fails when the token cannot be made, the
// snapshot cannot be encoded or the client has closed.
std::expected<void, std::string> Join(const meeting::UserPtr& user, meeting::ClientHandle& client);

// Ends the meeting: "stop" at once, End to everybody, the definition marked
// deleted, "delete" one second later. The demonstration meeting never ends.
void EndMeet(const meeting::MeetingPtr& meet);

// A moderator switches the meeting's main panel.
void panelController(const meeting::ClientMessage& message);

}  // namespace parser
