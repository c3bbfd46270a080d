// The plain request and reply records: same reading rules as the schema
// messages, every key written in replies.
#include <gtest/gtest.h>

#include "pkg/webserver/ApiPlain.hpp"

namespace {

using namespace webserver;

// Each row gives the Data text, whether it must decode, and the expected fields. The fields of a
// refused row are not compared.
TEST(ApiPlain, DecodeFollowsTheApiJsonRules) {
    const struct {
        const char* data;
        bool ok;
        int64_t id;
        std::string name;
    } cases[] = {
        {R"({"ID":7,"Name":"room"})", true, 7, "room"},
        {R"({"id":7,"name":"room"})", true, 7, "room"},  // letter case ignored
        {R"({"id":1,"ID":2})", true, 2, ""},             // the exact key wins
        {R"({"ID":2,"id":1})", true, 2, ""},             // whatever the order
        {R"({"ID":7.0})", true, 7, ""},                  // whole float = integer
        {R"({"ID":null,"Name":null})", true, 0, ""},     // null leaves zero
        {R"({"Other":[1,2],"ID":3})", true, 3, ""},      // unknown keys ignored
        {"null", true, 0, ""},                           // no Data at all
        {"{}", true, 0, ""},
        {R"({"ID":2.5})", false, 0, ""},  // fraction
        {R"({"ID":"7"})", false, 0, ""},  // string for integer
        {R"({"ID":true})", false, 0, ""},
        {R"({"Name":5})", false, 0, ""},   // number for string
        {R"({"ID":1e19})", false, 0, ""},  // out of 64-bit range
        {R"({"ID":9223372036854775807})", true, INT64_MAX, ""},
        {"[1]", false, 0, ""},
        {"5", false, 0, ""},
        {"{", false, 0, ""},
    };
    for (const auto& c : cases) {
        auto decoded = DecodeGetTokenRequest(c.data);
        // Has to stop the test on a mismatch, because the lines below dereference the decoded
        // value.
        ASSERT_EQ(decoded.has_value(), c.ok) << c.data;
        if (!c.ok) continue;
        EXPECT_EQ(decoded->ID, c.id) << c.data;
        EXPECT_EQ(decoded->Name, c.name) << c.data;
    }
}

// The limits are those of int32_t: 2147483647 passes and 2147483648 is refused, whether written as
// an integer or as a whole float.
TEST(ApiPlain, ThirtyTwoBitFieldsRefuseWiderNumbers) {
    EXPECT_EQ(DecodeDeleteMeetRequest(R"({"ID":2147483647})")->ID, 2147483647);
    EXPECT_EQ(DecodeDeleteMeetRequest(R"({"ID":-2147483648.0})")->ID, INT32_MIN);
    EXPECT_FALSE(DecodeDeleteMeetRequest(R"({"ID":2147483648})"));
    EXPECT_FALSE(DecodeDeleteMeetRequest(R"({"ID":2147483648.0})"));
}

TEST(ApiPlain, AFailedDecodeLeavesTheTargetsAsTheyWere) {
    int64_t id = 42;
    std::string name = "kept";
    // The valid Name stands before the invalid ID, so a decoder that stored fields as it read them
    // would already have changed name when it failed. Both targets must therefore be written only
    // after every value has been accepted.
    auto done = DecodePlain(R"({"Name":"changed","ID":"x"})", {{"ID", &id}, {"Name", &name}});
    EXPECT_FALSE(done);
    EXPECT_EQ(id, 42);
    EXPECT_EQ(name, "kept");
}

// The dumped text is compared, so the order of the keys counts as well: Status comes first in each
// reply. Empty strings and a zero Version must appear and not be left out.
TEST(ApiPlain, RepliesWriteEveryKeyEvenAtZero) {
    EXPECT_EQ(ApiBadResponse::BadRequest().ToJson().dump(),
              R"({"Status":"badRequest","Message":""})");
    EXPECT_EQ(ApiBadResponse::SecretNotValid().ToJson().dump(),
              R"({"Status":"SecretNotValid","Message":""})");
    EXPECT_EQ((clientBuildVersionResponse{"no", 0}).ToJson().dump(),
              R"({"Status":"no","Version":0})");
    EXPECT_EQ((deleteMeetResult{"ok", ""}).ToJson().dump(), R"({"Status":"ok","Message":""})");
    EXPECT_EQ((getTokenResult{"ok", ""}).ToJson().dump(), R"({"Status":"ok","Token":""})");
}

}  // namespace
