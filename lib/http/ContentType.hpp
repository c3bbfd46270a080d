#pragma once
// Content types of served files: by extension first, else by sniffing the first
// 512 bytes the way browsers do (HTML, XML, PDF, images, media, fonts,
// archives, then text versus binary).
#include <string>
#include <string_view>

namespace http {

// "" when the extension is unknown. `extension` includes the dot (".css").
std::string typeByExtension(std::string_view extension);

// Never empty; "application/octet-stream" for unknown binary data.
std::string sniffContentType(std::string_view firstBytes);

}  // namespace http
