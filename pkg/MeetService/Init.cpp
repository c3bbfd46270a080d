#include "pkg/MeetService/MeetStore.hpp"
#include "pkg/parser/Parser.hpp"

namespace MeetService {

void Init() {
    Store().Dispatch = [](const meeting::ClientMessage& message) { parser::Parse(message); };
    InitMeetStore();
}

}  // namespace MeetService
