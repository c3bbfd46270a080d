#pragma once
// The presentation files of a meeting. The map is guarded by the meeting's
// lock; Mu is declared for the record's shape and taken by no operation.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "dto/model.pb.h"

namespace meeting {

struct Files {
    std::map<int32_t, std::shared_ptr<main::FileModel>> Files;
    int32_t LastFileID = 0;
    std::mutex Mu;

    // Raises LastFileID to id when that is greater.
    void SetLastFileID(int32_t id) {
        if (id > LastFileID) LastFileID = id;
    }
};

}  // namespace meeting
