/*
 * Checks the shape of the log file's name and the status that command line parsing returns for
 * accepted, faulty and help arguments.
 */
#include <regex>

#include <gtest/gtest.h>

#include "pkg/logger/CommandLine.hpp"
#include "pkg/logger/Log.hpp"

namespace {

TEST(Log, FileNameUsesTwelveHourClockWithoutMarker) {
    std::string name = logger::GetFilenameDate();
    // Hours run from 01 to 12 with no marker, so 03:04 and 15:04 on the same day give the same
    // name.
    ASSERT_TRUE(std::regex_match(
        name, std::regex(R"(file-(0[1-9]|1[0-2])-[0-3]\d-\d{4}-(0[1-9]|1[0-2])-[0-5]\d\.log)")))
        << name;
}

TEST(CommandLine, OnlyThePortOptionIsAccepted) {
    logger::RegisterIntOption("port", 8002, "Port to bind app to");
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // Accepted arguments give -1, a missing or non-numeric value or an unknown option gives 2, and
    // -h gives 0.
    for (const auto& c : std::vector<Case>{{{}, -1},
                                           {{"-port", "9"}, -1},
                                           {{"--port=9"}, -1},
                                           {{"-port"}, 2},
                                           {{"-port", "x"}, 2},
                                           {{"-verbose"}, 2},
                                           {{"-h"}, 0},
                                           {{"positional"}, -1}}) {
        std::string error;
        EXPECT_EQ(logger::ParseCommandLine(c.args, error), c.status)
            << testing::PrintToString(c.args);
    }
    // The usage text still shows the registered default, although the loop has parsed port 9.
    EXPECT_NE(logger::UsageText().find("Port to bind app to (default 8002)"), std::string::npos);
}

}  // namespace
