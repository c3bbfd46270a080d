#pragma once
// A meeting's office documents: its stored records, and the three blank
// starters (text, presentation, spreadsheet) a meeting with co-editing on gets
// the first time it loads without any.
#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "dto/model.pb.h"

namespace wopi {

// Where the starter documents are shipped: {name}{ext} for each starter.
inline constexpr const char* kStarterFolder = "./app/officefile/";

// The records that become the meeting's office_file_list; empty with
// co-editing off or on a database error.
std::map<std::string, main::OfficeFile> GetOfficeFile(int32_t meetId);

// Makes the three starters of the meeting (copies and records).
void CopyOfficeOrgFiles(int32_t meetId);

// Copies the regular file `from` to `to` (created or truncated, mode 0666
// before the process mask).
std::expected<void, std::string> copy(const std::string& from, const std::string& to);

// The JSON object the external office file server gets: each record under its
// id, empty and zero fields left out.
std::string starterListJson(const std::map<std::string, main::OfficeFile>& files);

}  // namespace wopi
