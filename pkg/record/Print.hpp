#pragma once
// Lines that go to standard output rather than the log, as the recording
// service's operators expect some failures there.
#include <string_view>

namespace record {

void PrintLine(std::string_view text);

}  // namespace record
