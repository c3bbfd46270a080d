#pragma once
// The plain records of the administration API: small request and reply shapes
// that are not schema messages. Replies always write every key; requests are
// read by the same rules as the schema messages (keys matched ignoring letter
// case with an exact match preferred, unknown keys ignored, null leaves a
// field at zero, a whole number written as 3.0 counts as an integer, a value
// of the wrong JSON type or out of range fails the whole decode).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace webserver {

// The generic failure reply.
struct ApiBadResponse {
    std::string Status;
    std::string Message;
    nlohmann::ordered_json ToJson() const;

    static ApiBadResponse BadRequest() { return {"badRequest", ""}; }
    static ApiBadResponse SecretNotValid() { return {"SecretNotValid", ""}; }
};

struct deleteMeetRequest {
    int32_t ID = 0;
};
struct deleteMeetResult {
    std::string Status;
    std::string Message;
    nlohmann::ordered_json ToJson() const;
};

struct getTokenRequest {
    int64_t ID = 0;
    std::string Name;
};
struct getTokenResult {
    std::string Status;
    std::string Token;
    nlohmann::ordered_json ToJson() const;
};

struct clientBuildVersionRequest {
    int64_t Version = 0;
};
struct clientBuildVersionResponse {
    std::string Status;
    int64_t Version = 0;
    nlohmann::ordered_json ToJson() const;
};

// Decoders of the plain requests from the Data text; an error tells why.
std::expected<deleteMeetRequest, std::string> DecodeDeleteMeetRequest(std::string_view data);
std::expected<getTokenRequest, std::string> DecodeGetTokenRequest(std::string_view data);
std::expected<clientBuildVersionRequest, std::string> DecodeClientBuildVersionRequest(
    std::string_view data);

// One field of a plain request.
struct PlainField {
    std::string_view name;
    std::variant<int32_t*, int64_t*, std::string*> target;
};
// Fills the fields from a JSON object text by the rules above; on failure the
// targets are left as they were.
std::expected<void, std::string> DecodePlain(std::string_view data,
                                             const std::vector<PlainField>& fields);

}  // namespace webserver
