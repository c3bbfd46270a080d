// The desktop streaming service's records, and which stop attempt may delete
// a meeting's room.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/desktopStream/Records.hpp"
#include "pkg/desktopStream/StopGenerations.hpp"

namespace {

// The dumped text is compared byte for byte, not as parsed JSON, so key order counts as well as
// content.
TEST(DesktopRecords, KeysAreTheFieldNamesInOrderAndAlwaysWritten) {
    EXPECT_EQ(desktopStream::ToJson(desktopStream::CreateRoomReq{}).dump(),
              R"({"ID":"","Secret":"","TimeOut":0,"Image":""})");
    EXPECT_EQ(desktopStream::ToJson(desktopStream::CreateRoomReq{"12", "s", 3600, "chrome"}).dump(),
              R"({"ID":"12","Secret":"s","TimeOut":3600,"Image":"chrome"})");
    // Type is not set here, yet the text must hold "ID": the value comes from the record's own
    // default.
    desktopStream::DeleteRoomReq remove;
    remove.ID = "12";
    EXPECT_EQ(desktopStream::ToJson(remove).dump(),
              R"({"Type":"ID","Port":"","ID":"12","Secret":""})");
    // ToJson still has to carry the secret to the service. The text from Describe must not, so the
    // search has to end in npos.
    remove.Secret = "host-secret";
    EXPECT_EQ(desktopStream::Describe(desktopStream::ToJson(remove)).find("host-secret"),
              std::string::npos);
}

TEST(DesktopRecords, CreateRepliesThatAreAndAreNotCreateRoomRes) {
    // nullopt stands for a reply the decoder refuses. A missing Status is no refusal but an empty
    // string, and "busy" decodes like "ok", so judging the status is left to the caller.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"Status":"ok","Name":"room-12"})", "ok"},
        {R"({"Status":"busy"})", "busy"},
        {R"({"Name":"x"})", ""},
        {"", std::nullopt},
        {"{", std::nullopt},
        {"null", std::nullopt},
        {R"({"Status":true})", std::nullopt},
        {R"({"Status":"ok","Name":7})", std::nullopt},
    };
    for (const auto& [body, status] : cases) {
        const auto decoded = desktopStream::DecodeCreateRoomRes(body);
        // This has to be an ASSERT: once both sides agree, a decoded reply guarantees that *status
        // below holds a value.
        ASSERT_EQ(decoded.has_value(), status.has_value()) << body;
        if (decoded) {
            EXPECT_EQ(decoded->Status, *status) << body;
        }
    }
}

TEST(StopGenerations, OnlyTheLatestAttemptOfAMeetingGoesAheadAndOnlyOnce) {
    desktopStream::StopGenerations generations;
    // One counter serves all meetings, so the three numbers rise across meetings 1 and 2 and not
    // within each alone.
    const uint64_t first = generations.Begin(1);
    const uint64_t otherMeeting = generations.Begin(2);
    const uint64_t second = generations.Begin(1);
    EXPECT_LT(first, otherMeeting);
    EXPECT_LT(otherMeeting, second);
    EXPECT_EQ(generations.Current(), second);

    EXPECT_FALSE(generations.TakeIfLatest(1, first)) << "superseded";
    EXPECT_TRUE(generations.TakeIfLatest(2, otherMeeting))
        << "meetings do not supersede each other";
    EXPECT_TRUE(generations.TakeIfLatest(1, second));
    EXPECT_FALSE(generations.TakeIfLatest(1, second)) << "an attempt goes ahead once";
    // Meeting 3 never called Begin. Generation 0 must not match an absent entry that is read as
    // zero.
    EXPECT_FALSE(generations.TakeIfLatest(3, 0)) << "a meeting without attempts";
    EXPECT_EQ(generations.Current(), second) << "the counter never goes back";
}

TEST(StopGenerations, AttemptsFromManyThreadsGetDistinctGenerations) {
    desktopStream::StopGenerations generations;
    std::vector<std::thread> threads;
    // The outer vector gets its size before the threads start, and each thread appends only to its
    // own list. That leaves generations as the only object they contend for.
    std::vector<std::vector<uint64_t>> taken(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) taken[t].push_back(generations.Begin(t));
        });
    for (auto& thread : threads) thread.join();
    std::vector<uint64_t> all;
    for (const auto& list : taken) all.insert(all.end(), list.begin(), list.end());
    // Sorting brings equal numbers side by side, so adjacent_find reaching the end proves there
    // are no duplicates.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    // 4 threads times 1000 calls; a lost increment would leave the counter below 4000.
    EXPECT_EQ(generations.Current(), 4000u);
    // Only thread t begins attempts for meeting t, so the last number in its list is that
    // meeting's latest, however the threads interleaved.
    for (int t = 0; t < 4; ++t) EXPECT_TRUE(generations.TakeIfLatest(t, taken[t].back()));
}

}  // namespace
