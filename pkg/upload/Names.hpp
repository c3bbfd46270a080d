#pragma once
// What a client's file name and form values become: the extension, the
// display name, the meeting id, the folder names; and which extensions each
// endpoint takes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace upload {

// From the last "." to the end, provided no "/" or "\" follows it; "" otherwise.
std::string fileExtension(std::string_view fileName);

// The name without its directories and its last extension, as valid UTF-8,
// cut to its first 30 code points, then trimmed of surrounding white space.
std::string displayName(std::string_view fileName);

// A meeting id in decimal: digits only, within 32 bits ("1e3", "-1", "" and
// "99999999999" are refused).
std::optional<int32_t> parseMeetId(std::string_view text);

// One plain path component: not empty, no "/", "\" or NUL, not "." or "..",
// at most 255 bytes.
bool isPlainComponent(std::string_view text);

std::string lowerCase(std::string_view text);
std::string upperCase(std::string_view text);

// Presentation uploads: ".pdf", ".png", ".jpg", ".jpeg" (lower case).
bool isPresentationExt(std::string_view lowerExt);
// The office documents a presentation upload converts to PDF (lower case).
bool isConvertibleExt(std::string_view lowerExt);
// Office documents for co-editing (upper case).
bool isOfficeExt(std::string_view upperExt);

}  // namespace upload
