/*
 * Checks the text of log lines from both ends: how values are joined and escaped into a message,
 * and how the line formatter sets the message into a full line. The message tests capture the
 * output and compare all of it. The formatter test takes spdlog's general pattern formatter as its
 * reference and feeds both the same messages, so the expected text is not written out by hand.
 */
#include <gtest/gtest.h>

#include <spdlog/pattern_formatter.h>

#include "lib/logging/LineFormat.hpp"
#include "lib/logging/Log.hpp"
#include "lib/logging/LogCapture.hpp"

namespace {

TEST(Log, JoinsValuesWithSingleSpaces) {
    EXPECT_EQ(logging::join("os is : ", "linux"), "os is :  linux");
    EXPECT_EQ(logging::join("flag", true, false), "flag true false");
    // A floating-point value that is whole loses its fraction, so 30.0 shows as 30.
    EXPECT_EQ(logging::join("n", 42, -7LL, 2.5, 30.0), "n 42 -7 2.5 30");
    EXPECT_EQ(logging::join("list", std::vector<std::string>{"a", "b"}, std::vector<std::string>{}),
              "list [a b] []");
    EXPECT_EQ(logging::join(), "");
}

TEST(Log, LinesReachTheCurrentOutput) {
    logging::LogCapture log;
    LOG("hello", 1);
    LOGF("Override {} with environment variable {} = {}", "Port", "PORT", "1");
    EXPECT_EQ(log.text(), "hello 1\nOverride Port with environment variable PORT = 1\n");
}

TEST(Log, EveryStatementWritesExactlyOneLine) {
    // Line breaks and other control characters must come out as written escapes, so that no value
    // can begin a second line. The braces in the first value must stay as they are, since a value
    // is not a format string. The explicit length 19 keeps the embedded NUL, at which a plain C
    // string would end.
    const struct {
        std::string value;
        std::string shown;
    } cases[] = {
        {"plain text, 100% {}", "plain text, 100% {}"},
        {"x\n2026/01/01 00:00:00 Forged.cpp:1: admin logged in",
         "x\\n2026/01/01 00:00:00 Forged.cpp:1: admin logged in"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("nul\0bell\a esc\x1b del\x7f", 19), "nul\\x00bell\\x07 esc\\x1b del\\x7f"},
        {"caf\xc3\xa9 \xff \\n",
         "caf\xc3\xa9 \xff \\n"},  // other bytes, and a written backslash, stay
    };
    for (const auto& c : cases) {
        logging::LogCapture log;
        // The same value goes through joining, formatting and the warning macro, since each of
        // them has to escape it.
        LOG("SortBy", c.value);
        LOGF("sort key {}", c.value);
        LOG_WARN(c.value);
        EXPECT_EQ(log.text(), "SortBy " + c.shown + "\nsort key " + c.shown + "\n" + c.shown + "\n")
            << c.shown;
    }
}

TEST(Log, LineFormatterWritesThePatternsText) {
    using namespace std::chrono;
    const auto now = spdlog::log_clock::now();
    // The times go forward, then back to 1970, then across the turn of 2000 and to the last
    // nanosecond of 2099 in UTC. One formatter handles them all, so text wrongly kept from an
    // earlier message would show up.
    const spdlog::log_clock::time_point times[] = {
        now,
        now + milliseconds(1),  // the same second, most likely
        now + seconds(1),
        spdlog::log_clock::time_point(seconds(0)),
        spdlog::log_clock::time_point(seconds(946684799) + milliseconds(999)),  // 1999/12/31 ...
        spdlog::log_clock::time_point(seconds(946684800)),
        spdlog::log_clock::time_point(seconds(4102444800) - nanoseconds(1)),
    };
    // Covers a long path, a bare name, a path with no file name after its last slash, a long line
    // number and no source.
    const spdlog::source_loc sources[] = {
        {"/work/src/pkg/webserver/ApiMeetings.cpp", 216, ""},
        {"Meeting.cpp", 24, "AllowAddUser"},
        {"pkg/a/", 7, ""},
        {"x.cpp", 123456789, ""},
        {},  // no source: line 0
    };
    const std::string_view messages[] = {"meet info request :  42", "", "100% {} \n\xff"};
    auto general = std::make_unique<spdlog::pattern_formatter>(logging::kLinePattern);
    auto direct = logging::MakeLineFormatter();
    // The clone formats every message as well, after the formatter it came from, and must give the
    // same text.
    auto copy = direct->clone();
    for (const auto time : times) {
        for (const auto& source : sources) {
            for (const auto message : messages) {
                spdlog::details::log_msg msg(time, source, "convoke", spdlog::level::info, message);
                spdlog::memory_buf_t expected, got, fromCopy;
                general->format(msg, expected);
                direct->format(msg, got);
                copy->format(msg, fromCopy);
                EXPECT_EQ(fmt::to_string(got), fmt::to_string(expected));
                EXPECT_EQ(fmt::to_string(fromCopy), fmt::to_string(expected));
            }
        }
    }
}

}  // namespace
