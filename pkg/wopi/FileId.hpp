#pragma once
// The WOPI file id "M_N": meeting M's office document stored as N, which lies
// at ./up/office/M/N.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wopi {

struct FileRef {
    int32_t meetId = 0;
    std::string name;  // the stored file name N
    std::string path;  // ./up/office/M/N
};

// The document a file id names, or nothing (logged) when the id is not
// exactly two pieces, the meeting is not a decimal number, or the name is not
// a plain file name (empty, ".", "..", a separator or a NUL byte in it).
std::optional<FileRef> parseFileId(std::string_view fileId);

// Whether `name` names a file directly inside a folder.
bool isPlainName(std::string_view name);

// The folder of a meeting's office documents, with its trailing "/".
std::string officeFolder(int32_t meetId);

}  // namespace wopi
