#pragma once
// Small pieces of JSON text handling that the JSON framing needs beyond a
// parser: finding the raw text of a member (payloads pass through unchanged)
// and writing escaped strings and payloads.
#include <optional>
#include <string>
#include <string_view>

namespace realtime::json {

// The raw text of the member `key` of the JSON object `objectText`, which must
// be valid JSON (checked by the caller). With duplicate keys the last one wins,
// as with the parser. Returns nothing when objectText is no object or lacks key.
std::optional<std::string_view> FindMember(std::string_view objectText, std::string_view key);

// Appends value as a JSON string literal. Invalid UTF-8 is replaced by U+FFFD.
void AppendString(std::string& out, std::string_view value);

// Appends a payload: valid JSON text goes in unchanged; anything else (binary
// data meant for the Protobuf framing) becomes a JSON string, so the stream
// stays parseable for the client.
void AppendPayload(std::string& out, std::string_view data);

bool IsValidJson(std::string_view text);

}  // namespace realtime::json
