/*
 * Connects the store to parser::Parse and sets its idle limit, where 0 or less disables unloading,
 * before starting the cleanup thread.
 */
#include <algorithm>

#include "pkg/Config/Config.hpp"
#include "pkg/MeetService/MeetStore.hpp"
#include "pkg/parser/Parser.hpp"

namespace MeetService {

void Init() {
    Store().Dispatch = [](const meeting::ClientMessage& message) { parser::Parse(message); };
    Store().IdleUnloadAfter =
        std::chrono::seconds(std::max<int64_t>(0, Config::Get().Idle_meet_unload_seconds));
    InitMeetStore();
}

}  // namespace MeetService
