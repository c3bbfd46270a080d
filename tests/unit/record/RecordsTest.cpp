// What the recording service is sent and how its replies are read, the file
// names of recordings, and the recorder seat.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <regex>
#include <string>

#include "pkg/record/Record.hpp"
#include "pkg/record/Records.hpp"
#include "pkg/record/TimeStamp.hpp"

namespace {

TEST(RecorderRecords, KeysAreTheFieldNamesInOrderAndAlwaysWritten) {
    // Comparing the dumped text, not the parsed values, pins the key order as well. Empty strings
    // and zero are written out instead of being skipped.
    EXPECT_EQ(record::ToJson(record::StartRecordRequest{}).dump(),
              R"({"UserPID":"","MeetID":0,"RtmpUrl":"","Type":"","FileName":"","Secret":""})");
    EXPECT_EQ(record::ToJson(record::StopRecordRequest{42, "s"}).dump(),
              R"({"MeetID":42,"Secret":"s"})");
}

TEST(RecorderRecords, LogFormMasksTheSecretTheJoinKeyAndTheStreamKey) {
    const record::StartRecordRequest start{
        "join-key-123", 3, "rtmp://live.example/app/stream-key-9", "both", "f", "host-secret"};
    const std::string text = record::Describe(record::ToJson(start));
    // The join key travels as UserPID and the stream key as the last part of the URL path, so
    // masking the Secret field alone would still leak both.
    for (const char* hidden : {"join-key-123", "stream-key-9", "host-secret"})
        EXPECT_EQ(text.find(hidden), std::string::npos) << text;
    EXPECT_NE(text.find("rtmp://live.example/"), std::string::npos) << text;
    EXPECT_NE(text.find("\"MeetID\":3"), std::string::npos) << text;

    // The scheme and host stay readable and a path after them becomes "...". With nothing after
    // the slash there is nothing to hide, and text without a scheme is hidden whole, since it may
    // itself be a key.
    const std::pair<const char*, const char*> urls[] = {
        {"", ""},
        {"rtmp://host", "rtmp://host"},
        {"rtmp://host/", "rtmp://host/"},
        {"rtmp://host/app/key", "rtmp://host/..."},
        {"no-scheme-key", "..."},
    };
    for (const auto& [url, shown] : urls) EXPECT_EQ(record::MaskedStreamUrl(url), shown) << url;
}

TEST(RecorderRecords, StartRepliesThatAreAndAreNotStopRecordResponses) {
    struct Case {
        const char* body;
        std::optional<std::string> status;  // nothing: refused
    };
    // A missing or null Status reads as empty text and unknown keys are ignored. Refused are a
    // body that is not a JSON object and a field of the wrong type, even when Status itself is
    // fine.
    const Case cases[] = {
        {R"({"Status":"ok","Message":""})", "ok"},
        {R"({"Status":"ok"})", "ok"},
        {R"({"Status":"busy","Message":"no room","Extra":[1,2]})", "busy"},
        {R"({"Status":null})", ""},
        {R"({})", ""},
        {"", std::nullopt},
        {"<html>oops</html>", std::nullopt},
        {R"({"Status":"ok")", std::nullopt},
        {R"(["ok"])", std::nullopt},
        {R"("ok")", std::nullopt},
        {R"({"Status":5})", std::nullopt},
        {R"({"Status":"ok","Message":{"a":1}})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto decoded = record::DecodeStopRecordResponse(c.body);
        // Stops the test on a mismatch, because the lines below read either the value or the
        // error, whichever exists.
        ASSERT_EQ(decoded.has_value(), c.status.has_value()) << c.body;
        if (decoded)
            EXPECT_EQ(decoded->Status, *c.status) << c.body;
        else
            EXPECT_FALSE(decoded.error().empty()) << c.body;
    }
}

TEST(RecorderFileName, TheMeetingIdAndTheLocalTimeWithoutColonsOrDashes) {
    std::tm march5{};
    // tm counts years from 1900 and months from zero, so 2 is March.
    march5.tm_year = 2024 - 1900;
    march5.tm_mon = 2;
    march5.tm_mday = 5;
    march5.tm_hour = 9;
    march5.tm_min = 7;
    march5.tm_sec = 2;
    // Offsets are seconds east of UTC: 12600 is 3 hours 30 minutes and gives +0330, and zero gives
    // Z. West of UTC the minus is dropped with the other dashes, so -18000 gives a bare 0500.
    const std::pair<long, const char*> zones[] = {
        {3 * 3600 + 1800, "20240305T090702+0330"}, {0, "20240305T090702Z"},
        {-5 * 3600, "20240305T0907020500"},        {-(9 * 3600 + 1800), "20240305T0907020930"},
        {14 * 3600, "20240305T090702+1400"},
    };
    for (const auto& [offset, stamp] : zones)
        EXPECT_EQ(record::FormatTimeStamp(march5, offset), stamp) << offset;
    // The id and the stamp are joined without a separator, so 12 and 2024... run together as
    // 122024...
    EXPECT_EQ(record::RecordFileName(12, record::FormatTimeStamp(march5, 3 * 3600 + 1800)),
              "1220240305T090702+0330.mp4");
    // The zone of the machine running the test is unknown, so Z, a plus sign or bare digits are
    // all accepted.
    EXPECT_TRUE(std::regex_match(record::TimeStamp(), std::regex(R"(\d{8}T\d{6}(Z|\+?\d{4}))")))
        << record::TimeStamp();
}

TEST(RecorderSeat, AFreshSeatNamedAfterTheTypeOwnedByTheMeetingsOwner) {
    // Two seats from identical arguments: their ids must still differ, so neither id can be
    // derived from the arguments alone.
    const auto seat = record::NewRecorderSeat(12, "weekly", "owner-1", "stream", 1700000000);
    const auto other = record::NewRecorderSeat(12, "weekly", "owner-1", "stream", 1700000000);
    EXPECT_EQ(seat.meetinfoid(), 12);
    // The type fills both the user name and recordtype, which is how the seat shows what it
    // records.
    EXPECT_EQ(seat.username(), "stream");
    EXPECT_EQ(seat.joinrole(), 0);
    EXPECT_EQ(seat.meettitle(), "weekly");
    EXPECT_EQ(seat.paneluserid(), "owner-1");
    EXPECT_EQ(seat.insertdate(), 1700000000);
    EXPECT_TRUE(seat.isrecorder());
    EXPECT_EQ(seat.recordtype(), "stream");
    EXPECT_TRUE(seat.predefined());
    EXPECT_FALSE(seat.ishidden());
    EXPECT_FALSE(seat.block());
    EXPECT_EQ(seat.permissionstr(), "");
    EXPECT_EQ(seat.id().size(), 20u);
    EXPECT_EQ(seat.pid().size(), 20u);
    EXPECT_NE(seat.id(), seat.pid());
    EXPECT_NE(seat.id(), other.id());
    EXPECT_NE(seat.pid(), other.pid());
}

}  // namespace
