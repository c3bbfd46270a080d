#pragma once
// The records of the desktop streaming service's interface. JSON keys are the
// field names, every key always written, in the order declared here.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace desktopStream {

using Json = nlohmann::ordered_json;

// POST /wstream/create
struct CreateRoomReq {
    std::string ID;  // the meeting id in decimal
    std::string Secret;
    int64_t TimeOut = 0;  // DesktopStream.Timeout, passed through as is
    std::string Image;
};

// Its reply; Status "ok" means the room exists.
struct CreateRoomRes {
    std::string Status;
    std::string Name;
};

// POST /wstream/deleteroom
struct DeleteRoomReq {
    std::string Type = "ID";
    std::string Port;
    std::string ID;
    std::string Secret;
};

Json ToJson(const CreateRoomReq& request);
Json ToJson(const DeleteRoomReq& request);

// The record for a log line, its Secret masked.
std::string Describe(const Json& record);

// A JSON object whose Status and Name, when present, are strings (other keys
// are ignored); anything else is an error saying why.
std::expected<CreateRoomRes, std::string> DecodeCreateRoomRes(std::string_view body);

}  // namespace desktopStream
