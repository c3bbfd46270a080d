/*
 * Checks how logged values are joined into a line, that both log macros reach the output in force,
 * how the log file is named and which command line arguments are accepted. The output test swaps
 * in a capture object first and then compares the whole text, so an extra or missing line fails it
 * too.
 */
#include <regex>

#include <gtest/gtest.h>

#include "pkg/logger/CommandLine.hpp"
#include "pkg/logger/Log.hpp"
#include "pkg/logger/LogCapture.hpp"

namespace {

TEST(Log, JoinsValuesWithSingleSpaces) {
    // The separator is added even when a value ends in a space of its own, hence two spaces before
    // linux.
    EXPECT_EQ(logger::join("os is : ", "linux"), "os is :  linux");
    EXPECT_EQ(logger::join("flag", true, false), "flag true false");
    EXPECT_EQ(logger::join("n", 42, -7LL, 2.5, 30.0), "n 42 -7 2.5 30");
    // A list is shown as one value in brackets, and an empty one still shows as [].
    EXPECT_EQ(logger::join("list", std::vector<std::string>{"a", "b"}, std::vector<std::string>{}), "list [a b] []");
    EXPECT_EQ(logger::join(), "");
}

TEST(Log, LinesReachTheCurrentOutput) {
    // Has to exist before the first LOG, since it receives only the lines written while it is
    // alive.
    logger::LogCapture log;
    LOG("hello", 1);
    LOGF("Override {} with environment variable {} = {}", "Port", "PORT", "1");
    EXPECT_EQ(log.text(), "hello 1\nOverride Port with environment variable PORT = 1\n");
}

TEST(Log, FileNameUsesTwelveHourClockWithoutMarker) {
    std::string name = logger::GetFilenameDate();
    ASSERT_TRUE(std::regex_match(name, std::regex(R"(file-(0[1-9]|1[0-2])-[0-3]\d-\d{4}-(0[1-9]|1[0-2])-[0-5]\d\.log)")))
        << name;
}

TEST(CommandLine, OnlyThePortOptionIsAccepted) {
    // The option must be registered before parsing, or -port would be as unknown as -verbose.
    logger::RegisterIntOption("port", 8002, "Port to bind app to");
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    for (const auto& c : std::vector<Case>{{{}, -1},
                                           {{"-port", "9"}, -1},
                                           {{"--port=9"}, -1},
                                           {{"-port"}, 2},
                                           {{"-port", "x"}, 2},
                                           {{"-verbose"}, 2},
                                           {{"-h"}, 0},
                                           {{"positional"}, -1}}) {
        std::string error;
        EXPECT_EQ(logger::ParseCommandLine(c.args, error), c.status) << testing::PrintToString(c.args);
    }
    EXPECT_NE(logger::UsageText().find("Port to bind app to (default 8002)"), std::string::npos);
}

}  // namespace
