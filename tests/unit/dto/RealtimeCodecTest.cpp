/*
 * Checks how live meeting messages are turned into JSON or protobuf binary and back. Writer tests
 * compare exact canonical text. Reader tests accept several spellings of a message but expect
 * anything unknown or mistyped to fail as a whole, with the target left unchanged. Encode and
 * Decode sit on top of both forms and take the encoding either as an argument or from a
 * process-wide source. The last test swaps that source and clears it again, since it is state
 * shared with any other test in the process.
 */
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>
#include <nlohmann/json.hpp>

#include "dto/RealtimeCodec.hpp"
#include "dto/messaging.pb.h"

namespace {

namespace pb = google::protobuf;
using pb::util::MessageDifferencer;

// A failed write is recorded here and yields an empty string, so the comparison in the caller
// fails as well instead of reading a missing value.
std::string Json(const pb::Message& message) {
    auto text = dto::ToRealtimeJson(message);
    EXPECT_TRUE(text.has_value()) << text.error().message;
    return text.value_or("");
}

// A meeting snapshot that touches every kind of field: maps with string and int
// keys, nested records, enums, packed lists, 64-bit values.
main::MeetStatus FullMeetStatus() {
    // Some entries are chosen because they are easy to lose. File 0 has both its key and its value
    // at the defaults, yet the entry must survive. INT64_MAX does not fit a double exactly, so the
    // JSON form has to carry it without passing through one.
    main::MeetStatus status;
    status.mutable_participant()->set_id("c0ffee00000000000001");
    status.mutable_participant()->set_name("Zoë");
    status.mutable_participant()->mutable_permission()->set_audio(true);
    status.set_token("tok");
    status.set_meet_title("Weekly");
    (*status.mutable_user_list())["u2"].set_name("Bob");
    main::Chat& chat = (*status.mutable_chat_list())["c1"];
    chat.set_id("c1");
    chat.set_text("100% done");
    chat.set_insert_time(INT64_MAX);
    status.set_active_panel(main::ProfessionalWhiteboard);
    (*status.mutable_file_list())[0];
    (*status.mutable_file_list())[12].set_name("slides");
    (*status.mutable_file_list())[12].set_insert_time(-5);
    status.set_meet_id(7);
    // The quiz nests maps inside maps: under key 3 of full_users_answer sits another map, where
    // "u2" has answer 4. Integer and string keys therefore meet in one branch.
    auto& question = (*status.mutable_quiz()->mutable_questions())[3];
    question.set_qid(3);
    question.set_body("?");
    (*(*status.mutable_quiz()->mutable_full_users_answer())[3].mutable_answers())["u2"].set_answer(
        4);
    (*status.mutable_officefiledto()->mutable_office_file_list())["f1"].set_ext(".DOCX");
    status.mutable_desktopstreamingdto()->add_imagelist("ubuntu");
    status.mutable_clientconfig()->set_maxuploadfilesize(10);
    status.mutable_recorderstate()->set_enable(true);
    return status;
}

// mutable_meet_control selects the oneof member even if the type is the enum's zero value, so the
// message still says which alternative it is.
main::MessageResponse Respond(main::MeetControlType type) {
    main::MessageResponse response;
    response.mutable_meet_control()->set_meet_control(type);
    return response;
}

TEST(RealtimeJson, WritesTheCanonicalForm) {
    main::Chat chat;
    chat.set_insert_time(1700000000);
    main::ChatMessage edit;
    edit.set_type(main::edit);
    main::ChatMessage posted;
    // The type is never set on this message, so it stays at zero and its key must be missing from
    // the text.
    posted.mutable_chat()->set_user_name("ann");
    main::MessageRequest raise;
    raise.mutable_raise_hand()->set_user_id("u1");

    struct Case {
        const char* name;
        const pb::Message* message;
        const char* json;
    } cases[] = {
        {"64-bit as string under the JSON name", &chat, R"({"insertTime":"1700000000"})"},
        {"enum by value name", &edit, R"({"type":"edit"})"},
        {"enum at zero left out", &posted, R"({"chat":{"userName":"ann"}})"},
        {"oneof member is one key", &raise, R"({"raiseHand":{"userId":"u1"}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(Json(*c.message), c.json) << c.name;

    EXPECT_EQ(Json(Respond(main::End)), R"({"meetControl":{"meetControl":"End"}})");
    // Reload is the enum's zero value, so only the empty inner record remains. Its key alone tells
    // the receiver that this is a control message.
    EXPECT_EQ(Json(Respond(main::Reload)), R"({"meetControl":{}})");
}

TEST(RealtimeJson, IntegerMapKeysAreStringsAndEmptyEntriesStay) {
    main::FileListResponse files;
    (*files.mutable_file_list())[0];
    (*files.mutable_file_list())[12].set_name("a");
    // Both sides are parsed first, so the comparison does not depend on the order in which the two
    // map entries are written.
    EXPECT_EQ(nlohmann::json::parse(Json(files)),
              nlohmann::json::parse(R"({"fileList":{"0":{},"12":{"name":"a"}}})"));

    // A meeting with nothing in it still lists the blank board.
    main::MessageResponse response;
    (*response.mutable_meet_status()->mutable_file_list())[0];
    // With a single entry there is no order to vary, so the text can be compared directly.
    EXPECT_EQ(Json(response), R"({"meetStatus":{"fileList":{"0":{}}}})");

    main::FileListResponse decoded;
    ASSERT_TRUE(dto::FromRealtimeJson(R"({"fileList":{"0":{},"12":{"name":"a"}}})", decoded));
    EXPECT_TRUE(MessageDifferencer::Equals(decoded, files));
}

// Each input is decoded and written again, and the result must be the canonical text. Schema
// names, enum numbers and bare 64-bit numbers are accepted but never written back.
// 9007199254740993 is 2^53 + 1, which a double would round to ...992, so the reader must not go
// through one. 4294967295 is the largest unsigned 32-bit value. A null member selects no
// alternative, which leaves {}.
TEST(RealtimeJson, ReaderAcceptsEverySpellingOfTheSameMessage) {
    struct Case {
        const char* input;
        const char* canonical;
    } cases[] = {
        {R"({"raiseHand":{"userId":"u1"}})", R"({"raiseHand":{"userId":"u1"}})"},
        {R"({"raise_hand":{"user_id":"u1"}})", R"({"raiseHand":{"userId":"u1"}})"},
        {R"({"chatMessage":{"type":"edit"}})", R"({"chatMessage":{"type":"edit"}})"},
        {R"({"chatMessage":{"type":2}})", R"({"chatMessage":{"type":"edit"}})"},
        {R"({"chatMessage":{"chat":{"insertTime":"12"}}})",
         R"({"chatMessage":{"chat":{"insertTime":"12"}}})"},
        {R"({"chatMessage":{"chat":{"insert_time":12}}})",
         R"({"chatMessage":{"chat":{"insertTime":"12"}}})"},
        {R"({"chatMessage":{"chat":{"insertTime":9007199254740993}}})",
         R"({"chatMessage":{"chat":{"insertTime":"9007199254740993"}}})"},
        {R"({"panelController":{"activePanel":"ProfessionalWhiteboard"}})",
         R"({"panelController":{"activePanel":"ProfessionalWhiteboard"}})"},
        {R"({"panel_controller":{"active_panel":6}})",
         R"({"panelController":{"activePanel":"ProfessionalWhiteboard"}})"},
        {R"({"ProfessionalWhiteboard":{"updates32":[{"myArray":[1,4294967295]}]}})",
         R"({"ProfessionalWhiteboard":{"updates32":[{"myArray":[1,4294967295]}]}})"},
        {R"( {"endMeet":{}} )", R"({"endMeet":{}})"},
        {R"({"endMeet":null})", R"({})"},
    };
    for (const auto& c : cases) {
        main::MessageRequest request;
        auto decoded = dto::FromRealtimeJson(c.input, request);
        ASSERT_TRUE(decoded.has_value()) << c.input << ": " << decoded.error().message;
        EXPECT_EQ(Json(request), c.canonical) << c.input;
    }
}

TEST(RealtimeJson, ReaderRejectsTheWholeMessageAndKeepsTheTarget) {
    const char* cases[] = {
        R"({"raiseHand":{"userId":"u1"},"shout":true})",      // unknown key beside a good one
        R"({"chatMessage":{"chat":{"colour":"red"}}})",       // unknown key deep inside
        R"({"raiseHand":{"userId":5}})",                      // number for text
        R"({"chatMessage":{"chat":[]}})",                     // list for a record
        R"({"chatMessage":{"chat":{"meetId":1.5}}})",         // fraction for an integer
        R"({"chatMessage":{"chat":{"meetId":3000000000}}})",  // beyond int32
        R"({"chatMessage":{"chat":{"isDelete":1}}})",         // number for bool
        R"({"chatMessage":{"chat":{"isDelete":"yes"}}})",     // text for bool
        R"({"ProfessionalWhiteboard":{"updates":"a"}})",      // lone value for a list
        R"({"ProfessionalWhiteboard":{"updates":[null]}})",   // null inside a list
        R"({"meetControl":{}})",                              // a response member in a request
        R"({"chatMessage":{"type":"EDIT"}})",                 // enum names are exact
        R"({"raiseHand":{},"endMeet":{}})",                   // two alternatives
        R"({"raiseHand":{})",                                 // cut short
        R"({"raiseHand":{}} {})",                             // trailing value
        "",
        "[]",
        "{\"chatMessage\":{\"chat\":{\"text\":\"\xff\"}}}",  // not UTF-8
        R"({"chatMessage":{"chat":{"text":"\ud800"}}})",     // lone surrogate
    };
    for (const char* input : cases) {
        main::MessageRequest request;
        // The target starts with the same member that several inputs fill. In the first case a
        // partial decode would turn "before" into "u1", and the comparison below would catch it.
        request.mutable_raise_hand()->set_user_id("before");
        const main::MessageRequest before = request;
        auto decoded = dto::FromRealtimeJson(input, request);
        EXPECT_FALSE(decoded.has_value()) << input;
        if (!decoded) {
            EXPECT_FALSE(decoded.error().message.empty());
        }
        EXPECT_TRUE(MessageDifferencer::Equals(request, before)) << input;
    }
}

// The path is built from JSON names joined by dots, with zero-based list positions. An unknown key
// is reported at the record that contains it, here chatMessage.chat, while a bad value is reported
// under its own full path.
TEST(RealtimeJson, ErrorNamesWhereTheMessageWentWrong) {
    struct Case {
        const char* input;
        const char* where;
    } cases[] = {
        {R"({"chatMessage":{"chat":{"colour":"red"}}})",
         "chatMessage.chat: unknown key \"colour\""},
        {R"({"chatMessage":{"chat":{"isDelete":"yes"}}})", "chatMessage.chat.isDelete: expected"},
        {R"({"ProfessionalWhiteboard":{"updates32":[{},{"myArray":[1,"x",true]}]}})",
         "ProfessionalWhiteboard.updates32[1].myArray[2]: expected a number"},
    };
    for (const auto& c : cases) {
        main::MessageRequest request;
        auto decoded = dto::FromRealtimeJson(c.input, request);
        ASSERT_FALSE(decoded.has_value()) << c.input;
        // Searching for a part of the message leaves the rest of the wording free to change.
        EXPECT_NE(decoded.error().message.find(c.where), std::string::npos)
            << decoded.error().message;
    }
}

TEST(RealtimeCodec, BothEncodingsRoundTripAFullSnapshot) {
    main::MessageResponse response;
    *response.mutable_meet_status() = FullMeetStatus();
    for (auto encoding : {dto::Encoding::Binary, dto::Encoding::Json}) {
        auto bytes = dto::Encode(response, encoding);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
        main::MessageResponse decoded;
        // The target already holds another alternative. Decoding must replace it; if it merged
        // instead, the comparison with the snapshot would fail.
        decoded.mutable_raise_hand()->set_user_id("replaced");
        ASSERT_TRUE(dto::Decode(*bytes, decoded, encoding));
        EXPECT_TRUE(MessageDifferencer::Equals(decoded, response)) << decoded.ShortDebugString();
    }
}

TEST(RealtimeCodec, BinaryDecoderRejectsBadBytes) {
    main::MessageRequest valid;
    valid.mutable_raise_hand()->set_user_id("u1");
    // The whole message is a tag, the length 4 and four bytes of content. Without the last byte
    // the length promises more than is there.
    std::string truncated = valid.SerializeAsString();
    truncated.pop_back();
    // Field 8 (raise_hand) holding field 1 (user_id) with one byte that is not UTF-8.
    const std::string notUtf8("\x42\x03\x0a\x01\xff", 5);

    // In \xff\xff\xff each byte has its continuation bit set, so the first tag never ends. The
    // third input is framed correctly: 0x42 is 8 * 8 + 2, and its length 3 covers exactly the
    // bytes 0a 01 ff. Only a check of the text itself can refuse it.
    for (const std::string& bytes : {truncated, std::string("\xff\xff\xff"), notUtf8}) {
        main::MessageRequest request;
        // This member must still be there after the failure, which shows that the decoder did not
        // clear or overwrite the target.
        request.mutable_end_meet();
        EXPECT_FALSE(dto::FromBinary(bytes, request).has_value());
        EXPECT_TRUE(request.has_end_meet());
    }
}

// The encoding source is passed as a plain function, which cannot capture anything, so its answer
// has to live outside the test body.
bool sourceSaysJson = false;

// Reads the flag on each call. The test can therefore switch encodings without registering the
// source again, provided the codec asks anew each time.
dto::Encoding testSource() {
    return sourceSaysJson ? dto::Encoding::Json : dto::Encoding::Binary;
}

TEST(RealtimeCodec, ProcessWideChoiceFollowsItsSource) {
    main::MessageRequest request;
    request.mutable_raise_hand()->set_user_id("u1");
    // Cleared first, so that the default is what gets tested and not a source left by an earlier
    // test.
    dto::setEncodingSource(nullptr);
    EXPECT_EQ(dto::ConfiguredEncoding(), dto::Encoding::Binary) << "no source: binary";
    dto::setEncodingSource(&testSource);

    sourceSaysJson = true;
    EXPECT_EQ(dto::ConfiguredEncoding(), dto::Encoding::Json);
    // No encoding is passed here or to Decode below, so both have to ask the source. The
    // snake-case input would be no valid binary message, so decoding it shows that the JSON reader
    // was used.
    EXPECT_EQ(dto::Encode(request).value_or(""), R"({"raiseHand":{"userId":"u1"}})");
    main::MessageRequest fromJson;
    EXPECT_TRUE(dto::Decode(R"({"raise_hand":{"user_id":"u1"}})", fromJson));
    EXPECT_EQ(fromJson.raise_hand().user_id(), "u1");

    sourceSaysJson = false;
    EXPECT_EQ(dto::ConfiguredEncoding(), dto::Encoding::Binary);
    // The same request now has to give plain protobuf bytes, though only the flag has changed
    // since the JSON check.
    EXPECT_EQ(dto::Encode(request).value_or(""), request.SerializeAsString());
    main::MessageRequest fromBinary;
    EXPECT_TRUE(dto::Decode(request.SerializeAsString(), fromBinary));
    EXPECT_EQ(fromBinary.raise_hand().user_id(), "u1");

    // The source is process-wide: without this, later tests would still get their encoding from
    // the flag in this file.
    dto::setEncodingSource(nullptr);
}

}  // namespace
