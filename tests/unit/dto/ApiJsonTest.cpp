/*
 * Checks the JSON form of the API in both directions, with protobuf records on one side and exact
 * text on the other. The writer uses the names declared in the schema, bare numbers for 64-bit
 * values and enums, and leaves out fields at zero. The reader is lenient about key case, unknown
 * keys and nulls but strict about types and ranges, and a failed decode must leave the target
 * record as it was. Errors are checked by the field path they mention. The realtime form appears
 * only for contrast, and the last test feeds the writer's output back to the reader.
 */
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/wrappers.pb.h>
#include <nlohmann/json.hpp>

#include "dto/ApiJson.hpp"
#include "dto/RealtimeCodec.hpp"
#include "dto/aqiModel.pb.h"
#include "dto/messaging.pb.h"

namespace {

namespace pb = google::protobuf;
using pb::util::MessageDifferencer;

// A failed write is recorded here without ending the test. The caller then gets an empty string,
// which equals none of the expected JSON texts, so its comparison fails too. The error is read
// only when the check fails, because gtest evaluates the streamed part only then.
std::string ApiText(const pb::Message& message) {
    auto text = dto::ToApiJsonText(message);
    EXPECT_TRUE(text.has_value()) << text.error().message;
    return text.value_or("");
}

TEST(BothJsonForms, RecordsAtTheirDefaultsAreEmptyObjects) {
    const main::Chat chat;
    const main::MeetInfo meet;
    const main::MeetStatus status;
    const main::MessageRequest request;
    const main::CreateMeetRequest create;
    // The pointers have five different types, so the list must name the base type; it could not be
    // deduced from the braces.
    for (const pb::Message* message :
         std::initializer_list<const pb::Message*>{&chat, &meet, &status, &request, &create}) {
        EXPECT_EQ(dto::ToRealtimeJson(*message).value_or(""), "{}") << message->GetTypeName();
        EXPECT_EQ(ApiText(*message), "{}") << message->GetTypeName();
    }
}

TEST(BothJsonForms, SixtyFourBitInstantDiffersOnlyInSpelling) {
    main::Chat chat;
    // The realtime form quotes the number and uses the camel-case name, while this form keeps the
    // schema name and a bare number.
    chat.set_insert_time(1700000000);
    EXPECT_EQ(dto::ToRealtimeJson(chat).value_or(""), R"({"insertTime":"1700000000"})");
    EXPECT_EQ(ApiText(chat), R"({"insert_time":1700000000})");

    // The smallest value has no positive counterpart in 64 bits, so a writer that negates first
    // and prints the digits after would overflow.
    chat.set_insert_time(INT64_MIN);
    EXPECT_EQ(ApiText(chat), R"({"insert_time":-9223372036854775808})");
}

TEST(ApiJsonWriter, UsesDeclaredNamesAndLeavesOutZeros) {
    main::MeetInfoResponse reply;
    reply.set_status("ok");
    reply.set_id(7);
    // Setting false equals the default, so the key is left out. A nested record is different:
    // touching it is enough to have it written.
    reply.set_userneedpass(false);
    reply.mutable_info();  // present though empty
    EXPECT_EQ(ApiText(reply), R"({"Status":"ok","ID":7,"Info":{}})");

    main::MeetListResponse list;
    list.set_status("ok");
    list.set_count(2);
    list.add_data()->set_title("a");
    // An element at its defaults is still written as {}, otherwise the list would hold fewer
    // entries than its Count of 2.
    list.add_data();
    EXPECT_EQ(ApiText(list), R"({"Status":"ok","Count":2,"Data":[{"Title":"a"},{}]})");

    main::ChatMessage message;
    // The enum goes out as its number, 2, where the realtime form writes "edit". The expected text
    // also has "text" before "user_name" although they are set the other way round: the order of
    // the setters does not matter.
    message.set_type(main::edit);
    message.mutable_chat()->set_user_name("ann");
    message.mutable_chat()->set_text("100% sure");
    EXPECT_EQ(ApiText(message), R"({"type":2,"chat":{"text":"100% sure","user_name":"ann"}})");
}

TEST(ApiJsonWriter, MapsAreObjectsWithSortedKeys) {
    // Protobuf maps have no defined iteration order, so the writer has to sort for stable text.
    // Integer keys sort as numbers, giving -1, 2, 12; sorted as text, "12" would come before "2".
    // Using [] alone already creates an entry, which is written as {}.
    main::MeetStatus status;
    (*status.mutable_file_list())[12].set_page_count(3);
    (*status.mutable_file_list())[2];
    (*status.mutable_file_list())[-1];
    (*status.mutable_user_list())["b"].set_name("B");
    (*status.mutable_user_list())["a"];
    EXPECT_EQ(ApiText(status), R"({"user_list":{"a":{},"b":{"name":"B"}},)"
                               R"("file_list":{"-1":{},"2":{},"12":{"page_count":3}}})");
}

TEST(ApiJsonWriter, RefusesTextThatIsNotUtf8) {
    main::ChatListResponse reply;
    reply.add_data();
    // \xc3 opens a two-byte sequence, but a space follows instead of a continuation byte. The bad
    // text sits in the second element, so the zero-based path is Data[1].text.
    reply.add_data()->set_text("bad \xc3 byte");
    auto text = dto::ToApiJsonText(reply);
    ASSERT_FALSE(text.has_value());
    EXPECT_NE(text.error().message.find("Data[1].text"), std::string::npos) << text.error().message;
}

TEST(ApiJsonWriter, BytesAreBase64AndFloatsKeepTheirShortForm) {
    // One, two and three bytes give two, one and no padding signs. Empty bytes are the default and
    // leave no key at all. The last value needs its explicit length of 2, since it starts with a
    // zero byte that would otherwise end the string.
    const std::pair<std::string, std::string> bytes[] = {
        {"", "{}"},
        {"f", R"({"value":"Zg=="})"},
        {"fo", R"({"value":"Zm8="})"},
        {"foo", R"({"value":"Zm9v"})"},
        {std::string("\0\xff", 2), R"({"value":"AP8="})"},
    };
    for (const auto& [raw, json] : bytes) {
        pb::BytesValue value;
        value.set_value(raw);
        EXPECT_EQ(ApiText(value), json);
        pb::BytesValue back;
        ASSERT_TRUE(dto::FromApiJsonText(json, back));
        EXPECT_EQ(back.value(), raw);
    }
    pb::FloatValue single;
    // Widened to double, 0.1f is 0.10000000149..., so the writer must pick the shortest digits
    // that fit a float.
    single.set_value(0.1f);
    EXPECT_EQ(ApiText(single), R"({"value":0.1})");

    pb::BytesValue back;
    // First a character outside the base64 alphabet, then three padding signs, which no input
    // length produces.
    EXPECT_FALSE(dto::FromApiJsonText(R"({"value":"Zm9v!"})", back).has_value());
    EXPECT_FALSE(dto::FromApiJsonText(R"({"value":"Z==="})", back).has_value());
}

TEST(ApiJsonReader, MatchesKeysIgnoringCaseAndPrefersExactOnes) {
    main::CreateMeetRequest request;
    // None of the four matching keys has the declared spelling. The unknown key holds a nested
    // value that the reader has to skip whole; the realtime reader would refuse the message
    // instead.
    ASSERT_TRUE(dto::FromApiJsonText(
        R"({"title":"low","userneedpass":true,"USERCOUNT":5,"Unknown":{"x":[1]},"ownerID":"o"})",
        request));
    EXPECT_EQ(request.title(), "low");
    EXPECT_TRUE(request.userneedpass());
    EXPECT_EQ(request.usercount(), 5);
    EXPECT_EQ(request.ownerid(), "o");

    // Whatever order the keys come in, the exact spelling wins.
    for (const char* text :
         {R"({"title":"folded","Title":"exact"})", R"({"Title":"exact","TITLE":"folded"})"}) {
        // ordered_json keeps the keys in source order. A plain nlohmann::json sorts them and would
        // hide whether the order matters.
        nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(text);
        main::CreateMeetRequest fromOrdered;
        ASSERT_TRUE(dto::FromApiJson(ordered, fromOrdered));
        EXPECT_EQ(fromOrdered.title(), "exact") << text;
        main::CreateMeetRequest fromText;
        ASSERT_TRUE(dto::FromApiJsonText(text, fromText));
        EXPECT_EQ(fromText.title(), "exact") << text;
    }
}

TEST(ApiJsonReader, AcceptsNullsWholeFloatsAndFullRanges) {
    main::MeetInfo meet;
    // A null leaves a field at its default, 3.0 counts as the integer 3, and the extremes of both
    // integer widths must arrive unchanged.
    ASSERT_TRUE(dto::FromApiJsonText(
        R"({"Title":null,"ID":3.0,"UserCount":-2147483648,"InsertDate":9223372036854775807,)"
        R"("UserRooms":[null,{"UserName":"x"}],"IsDelete":null})",
        meet));
    EXPECT_EQ(meet.title(), "");
    EXPECT_EQ(meet.id(), 3);
    EXPECT_EQ(meet.usercount(), INT32_MIN);
    EXPECT_EQ(meet.insertdate(), INT64_MAX);
    // A null inside a list still takes up a place as a default record, so there are two seats. The
    // ASSERT keeps the index 1 below in range.
    ASSERT_EQ(meet.userrooms_size(), 2);
    EXPECT_EQ(meet.userrooms(1).username(), "x");

    // Map keys arrive as text and are turned back into integers, including the negative one. A
    // null value still creates its entry.
    main::MeetStatus status;
    ASSERT_TRUE(dto::FromApiJsonText(
        R"({"file_list":{"0":{},"-3":{"name":"n"}},"chat_list":{"c":null}})", status));
    EXPECT_EQ(status.file_list().size(), 2u);
    EXPECT_EQ(status.file_list().at(-3).name(), "n");
    EXPECT_TRUE(status.chat_list().contains("c"));

    // A null root is an empty record, as a missing request body is.
    main::CreateMeetRequest empty;
    // The old title must go: a decode replaces the record and does not merge into it.
    empty.set_title("old");
    ASSERT_TRUE(dto::FromApiJsonText("null", empty));
    EXPECT_EQ(empty.title(), "");
}

// The ID cases lie just outside what an int32 holds or are no whole number: 3000000000 exceeds
// 2147483647, and -2147483649 is one below the minimum. When the root itself has the wrong type
// there is no path to give, so the error names the record type.
TEST(ApiJsonReader, WrongTypeFailsTheWholeDecodeAndKeepsTheTarget) {
    struct Case {
        const char* json;
        const char* where;  // expected in the error text
    } cases[] = {
        {R"({"AdminNeedPass":true,"ID":"3"})", "ID"},  // a good field before the bad one
        {R"({"ID":2.5})", "ID"},
        {R"({"ID":3000000000})", "ID"},
        {R"({"ID":-2147483649})", "ID"},
        {R"({"ID":1e300})", "ID"},
        {R"({"UserNeedPass":1})", "UserNeedPass"},
        {R"({"Title":5})", "Title"},
        {R"({"Title":["a"]})", "Title"},
        {R"({"Info":[]})", "Info"},
        {R"({"Info":{"ID":"7"}})", "Info.ID"},
        {R"({"Info":{"UserRooms":{}}})", "Info.UserRooms"},
        {R"({"Info":{"UserRooms":[{},5]}})", "Info.UserRooms[1]"},
        {R"([])", "MeetInfoResponse"},
        {R"("text")", "MeetInfoResponse"},
    };
    for (const auto& c : cases) {
        main::MeetInfoResponse reply;
        reply.set_title("before");
        // In the first case AdminNeedPass is valid and comes before the bad ID. Comparing with
        // this copy shows that not even the good field reached the target.
        const main::MeetInfoResponse before = reply;
        auto decoded = dto::FromApiJsonText(c.json, reply);
        ASSERT_FALSE(decoded.has_value()) << c.json;
        EXPECT_NE(decoded.error().message.find(c.where), std::string::npos)
            << c.json << " -> " << decoded.error().message;
        EXPECT_TRUE(MessageDifferencer::Equals(reply, before)) << c.json;
    }

    main::MeetStatus status;
    // A map key must be an integer that fits: "x" is none, and 2147483648 is one above the int32
    // maximum.
    EXPECT_FALSE(dto::FromApiJsonText(R"({"file_list":{"x":{}}})", status).has_value());
    EXPECT_FALSE(dto::FromApiJsonText(R"({"file_list":{"2147483648":{}}})", status).has_value());
    main::ProfessionalWhiteboardMSG board;
    // The elements of update32 are unsigned, so -1 is refused, not wrapped around to a large
    // number.
    EXPECT_FALSE(dto::FromApiJsonText(R"({"update32":[-1]})", board).has_value());
}

TEST(ApiJsonReader, TextThatIsNotJsonFails) {
    // The input must be exactly one JSON value. In the third text a reader that stopped after the
    // closing brace would accept the title and miss the stray x.
    for (std::string_view text :
         {"", "{", R"({"Title":"a"} x)", "{'Title':'a'}", "{\"Title\":\"\xff\"}", "NaN"}) {
        main::CreateMeetRequest request;
        request.set_title("kept");
        auto decoded = dto::FromApiJsonText(text, request);
        EXPECT_FALSE(decoded.has_value()) << text;
        EXPECT_EQ(request.title(), "kept");
    }
}

TEST(ApiJsonReader, RefusesTextThatIsNotUtf8InAJsonValue) {
    // nlohmann::json stores string bytes unchecked when a value is built in code. This route skips
    // the text parser, so the reader needs its own UTF-8 check.
    nlohmann::json value = {{"Title", "bad \xc3 byte"}};
    main::CreateMeetRequest request;
    auto decoded = dto::FromApiJson(value, request);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_NE(decoded.error().message.find("UTF-8"), std::string::npos);
}

TEST(ApiJsonReader, StopsRecordsNestedWithoutEnd) {
    // A seat holds its meeting, which lists seats: the schema itself allows any depth.
    std::string text;
    // Each round opens two objects and one list, which "]}}" closes again, so the text is valid
    // JSON with 300 records around the innermost one. Only a depth limit can refuse it, and the
    // word "nested" in the error confirms that this was the cause.
    for (int i = 0; i < 150; ++i) text += R"({"MeetInfo":{"UserRooms":[)";
    text += "{}";
    for (int i = 0; i < 150; ++i) text += "]}}";
    main::UserRoom seat;
    auto decoded = dto::FromApiJsonText(text, seat);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_NE(decoded.error().message.find("nested"), std::string::npos);
}

// The name holds quotes and a non-ASCII letter to exercise escaping. The connection is present but
// empty, and the comparison tells that apart from an absent one, so its {} must survive both ways.
TEST(ApiJson, FullRecordRoundTrips) {
    main::ParticipantListResponse reply;
    reply.set_status("ok");
    reply.set_count(1);
    main::UserRoom* seat = reply.add_data();
    seat->set_id("c0ffee00000000000001");
    seat->set_username("Zoë \"quoted\"");
    seat->set_joinrole(1);
    seat->set_insertdate(1700000000123);
    seat->set_ishidden(true);
    seat->mutable_meetinfo()->set_title("Weekly");
    seat->mutable_connection();

    auto text = dto::ToApiJsonText(reply);
    ASSERT_TRUE(text.has_value());
    main::ParticipantListResponse back;
    ASSERT_TRUE(dto::FromApiJsonText(*text, back));
    EXPECT_TRUE(MessageDifferencer::Equals(back, reply)) << *text;
}

}  // namespace
