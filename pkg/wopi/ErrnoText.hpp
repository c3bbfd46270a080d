#pragma once
// The system's text for an errno value, for log lines and error replies.
#include <string>
#include <system_error>

namespace wopi {

inline std::string errnoText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

}  // namespace wopi
