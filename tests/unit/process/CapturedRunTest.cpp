/*
 * Runs small shell commands through runCaptured and checks the exit status, the merged output, the
 * output cut, the time limit and the program lookup. A result has two layers: the outer one fails
 * with an error text, the inner one tells how the run went, so each test checks the outer before
 * reading the inner.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "lib/process/CapturedRun.hpp"

namespace {

using namespace std::chrono_literals;

// Signal 0 only asks whether the pid exists; a process that has ended but is not yet reaped still
// counts as alive.
bool alive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

TEST(CapturedRun, KeepsStandardOutputAndErrorAndTheExitStatus) {
    auto run = process::runCaptured("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(run) << run.error();
    EXPECT_FALSE(run->ok());
    EXPECT_FALSE(run->timedOut);
    EXPECT_EQ(run->status.code, 3);
    EXPECT_EQ(run->errorText(), "exit status 3");
    EXPECT_NE(run->output.find("out\n"), std::string::npos);
    EXPECT_NE(run->output.find("err\n"), std::string::npos);
}

TEST(CapturedRun, AChattyToolNeverBlocksAndItsOutputIsCut) {
    // Far more than a pipe holds: the run ends only if the pipe is read meanwhile.
    auto run = process::runCaptured("/bin/sh", {"-c", "head -c 3000000 /dev/zero"},
                                    {.timeLimit = 20s, .outputLimit = 1000});
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->ok()) << run->errorText();
    EXPECT_EQ(run->output.size(), 1000u);
}

TEST(CapturedRun, TheTimeLimitKillsTheWholeProcessGroup) {
    // The shell starts a helper in the background and prints its pid, as an
    // office suite starts its own processes.
    const auto start = std::chrono::steady_clock::now();
    auto run =
        process::runCaptured("/bin/sh", {"-c", "sleep 30 & echo $!; wait"}, {.timeLimit = 500ms});
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->timedOut);
    EXPECT_FALSE(run->ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const pid_t helper = static_cast<pid_t>(std::stol(run->output));
    // Killing and reaping the helper takes a moment, so it gets up to 100 × 20 ms = 2 s to vanish.
    for (int i = 0; i < 100 && alive(helper); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(alive(helper));
}

TEST(CapturedRun, ProgramsAreFoundOnThePathOnlyWhenAsked) {
    auto found = process::runCaptured("true", {}, {.searchPath = true});
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(found->ok());
    // Either a failed start or an unsuccessful run is accepted here.
    auto missing = process::runCaptured("true", {});
    EXPECT_FALSE(missing && missing->ok());
    auto absent = process::runCaptured("/nonexistent/tool", {});
    EXPECT_FALSE(absent && absent->ok());
}

}  // namespace
