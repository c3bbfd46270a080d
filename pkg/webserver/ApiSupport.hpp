#pragma once
// Small pieces the API operations share.
#include <cstdint>
#include <ctime>
#include <string>

#include <google/protobuf/message.h>

#include "dto/ApiJson.hpp"

namespace webserver {

// Decodes an operation's request from its Data text; false when it cannot be read.
inline bool DecodeRequest(const std::string& data, google::protobuf::Message& request) {
    return dto::FromApiJsonText(data, request).has_value();
}

inline int64_t NowUnix() {
    return static_cast<int64_t>(std::time(nullptr));
}

// Lists without a sort key are sorted newest first; a direction sent alone is replaced too.
template <typename Request>
void DefaultSort(Request& request) {
    if (request.sortby().empty()) {
        request.set_sortby("ID");
        request.set_sortdir("desc");
    }
}

}  // namespace webserver
