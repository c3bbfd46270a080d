// Orders read from verified claims: the secret decides first, then every field
// a start needs; a stream target is only ever rtmp:// or rtmps://.
#include <gtest/gtest.h>

#include "recorder/Orders.hpp"

namespace {

const std::string kSecret = "host-secret-42";

// A start that passes each check, built anew on every call so that a test can spoil one field
// without touching the others. Type "both" matters here: it makes the stream target and the file
// name count together.
nlohmann::json startClaims() {
    return {{"UserPID", "cq2v1h0000000000abcd"},        {"MeetID", 12},
            {"RtmpUrl", "rtmp://live.example/app/key"}, {"Type", "both"},
            {"FileName", "1220240305T090702+0330.mp4"}, {"Secret", kSecret}};
}

TEST(RecorderOrders, AStartCarriesWhatTheProgramsNeed) {
    auto order = recorder::startOrderOf(startClaims(), kSecret);
    ASSERT_TRUE(order) << order.error().message;
    EXPECT_EQ(order->seatKey, "cq2v1h0000000000abcd");
    EXPECT_EQ(order->meetId, 12);
    EXPECT_EQ(order->kind, recorder::Kind::both);
    EXPECT_EQ(order->rtmpUrl, "rtmp://live.example/app/key");
    EXPECT_EQ(order->fileName, "1220240305T090702+0330.mp4");
}

TEST(RecorderOrders, WhatAKindDoesNotUseIsNotChecked) {
    auto record = startClaims();
    record["Type"] = "record";
    // The same target is of a kind refused for "both", but a record accepts it and hands on an
    // empty URL instead.
    record["RtmpUrl"] = "file:///etc/passwd";
    auto recordOrder = recorder::startOrderOf(record, kSecret);
    ASSERT_TRUE(recordOrder);
    EXPECT_EQ(recordOrder->rtmpUrl, "") << "a record never streams, so it keeps no target";

    auto stream = startClaims();
    stream["Type"] = "stream";
    // The reverse case: a stream writes no file, so an empty name is no reason to refuse.
    stream["FileName"] = "";
    EXPECT_TRUE(recorder::startOrderOf(stream, kSecret));
}

TEST(RecorderOrders, RefusesBadStarts) {
    struct Case {
        const char* field;
        nlohmann::json value;  // null: the field is left out
        int status;
    };
    // Secret problems give 401, the rest 400. 4294967296 is 2^32, one past the largest unsigned
    // 32-bit id, and "12" fails for being text. "Record" shows that the kind is case-sensitive.
    // The URL rows cover a wrong scheme, a missing host, and a pipe or blank inside, and the name
    // rows cover path parts, a leading dot and a wrong extension.
    const std::vector<Case> cases = {
        {"Secret", "wrong", 401},
        {"Secret", nullptr, 401},
        {"Secret", "", 401},
        {"Secret", kSecret + "x", 401},
        {"MeetID", "12", 400},
        {"MeetID", 0, 400},
        {"MeetID", 4294967296LL, 400},
        {"Type", "Record", 400},
        {"Type", nullptr, 400},
        {"UserPID", "", 400},
        {"UserPID", "../admin", 400},
        {"UserPID", "abc?x=1", 400},
        {"RtmpUrl", "file:///tmp/x.flv", 400},
        {"RtmpUrl", "http://live.example/app", 400},
        {"RtmpUrl", "rtmp://", 400},
        {"RtmpUrl", "rtmp:///app", 400},
        {"RtmpUrl", "rtmp://live/app|/tmp/x.mp4", 400},
        {"RtmpUrl", "rtmp://live/app key", 400},
        {"RtmpUrl", "", 400},
        {"FileName", "../escape.mp4", 400},
        {"FileName", "a/b.mp4", 400},
        {"FileName", ".mp4", 400},
        {"FileName", ".hidden.mp4", 400},
        {"FileName", "name.flv", 400},
        {"FileName", nullptr, 400},
    };
    for (const auto& c : cases) {
        auto claims = startClaims();
        // A null in the table removes the field, so those rows test a missing claim and not a JSON
        // null.
        if (c.value.is_null())
            claims.erase(c.field);
        else
            claims[c.field] = c.value;
        auto order = recorder::startOrderOf(claims, kSecret);
        // The assertion must hold before the error is read, since an accepted order has none.
        ASSERT_FALSE(order) << c.field << "=" << c.value;
        EXPECT_EQ(order.error().status, c.status) << c.field << "=" << c.value;
        EXPECT_FALSE(order.error().message.empty());
    }
}

TEST(RecorderOrders, AcceptsEitherRtmpScheme) {
    // The scheme is matched without regard to case, and a port or a query is allowed.
    for (const char* url : {"rtmp://live.example/app/key", "rtmps://live.example:443/app/key",
                            "RTMP://10.0.0.1:1935/live/stream?token=x"})
        EXPECT_TRUE(recorder::checkStreamUrl(url)) << url;
}

TEST(RecorderOrders, AStopNeedsTheSecretAndAMeeting) {
    EXPECT_EQ(recorder::stopOrderOf({{"MeetID", 3}, {"Secret", kSecret}}, kSecret)->meetId, 3);
    EXPECT_EQ(recorder::stopOrderOf({{"MeetID", 3}, {"Secret", "x"}}, kSecret).error().status, 401);
    // With the right secret, a missing meeting is a fault of the request, 400, while the wrong
    // secret above gives 401.
    EXPECT_EQ(recorder::stopOrderOf({{"Secret", kSecret}}, kSecret).error().status, 400);
}

TEST(RecorderOrders, AnEmptyConfiguredSecretMatchesNothing) {
    // Equal strings would normally match. Empty is excluded so that a service with no secret
    // configured does not accept a request that sends none.
    EXPECT_FALSE(recorder::secretMatches("", ""));
    EXPECT_TRUE(recorder::secretMatches("same", "same"));
    EXPECT_FALSE(recorder::secretMatches("same", "Same"));
}

}  // namespace
