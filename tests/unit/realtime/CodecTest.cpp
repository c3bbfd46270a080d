/*
 * Pins down the codec between client messages and protocol objects, in JSON and in protobuf.
 * Incoming text or bytes are decoded into a list of commands, and replies are encoded into one
 * JSON line or one length-prefixed frame. Payloads are the delicate part: JSON payloads keep their
 * own text, and binary ones must pass through protobuf unchanged. Emulation requests wrap a
 * message in an envelope, whose data field is then decoded like an ordinary message.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/realtime/Codec.hpp"
#include "lib/realtime/Framing.hpp"
#include "lib/realtime/JsonText.hpp"

namespace realtime {
namespace {

using nlohmann::json;

TEST(JsonCommands, DecodesEveryRequestTheClientLibrarySends) {
    const std::string message =
        R"({"id":1,"connect":{"token":"t0k","data":{"k": [1, 2]},"name":"js","headers":{"h":"v"}}})"
        "\n"
        R"({"id":2,"subscribe":{"channel":"meet-1","recover":true,"offset":7,"epoch":"ep","flag":1,"join_leave":true}})"
        "\n"
        "\r\n"
        R"({"id":3,"publish":{"channel":"meet-1","data":"text"}})"
        "\r\n"
        R"({"id":4,"history":{"channel":"c","limit":2,"since":{"offset":"18446744073709551615","epoch":"e"},"reverse":true}})"
        "\n"
        R"({"id":5,"refresh":{"token":"new"}})"
        "\n"
        R"({})"
        "\n"
        R"({"send":{"data":null}})";
    auto commands = DecodeCommands(ProtocolType::json, message);
    ASSERT_TRUE(commands) << commands.error().message;
    // Eight lines give seven commands: the blank one yields nothing. "\r\n" ends a line as "\n"
    // does, and the last line needs no ending.
    ASSERT_EQ(commands->size(), 7u);
    const auto& c = *commands;
    EXPECT_EQ(c[0].connect().token(), "t0k");
    EXPECT_EQ(c[0].connect().data(),
              R"({"k": [1, 2]})");  // the payload's own text, spacing included
    EXPECT_EQ(c[0].connect().headers().at("h"), "v");
    EXPECT_EQ(c[1].id(), 2u);
    EXPECT_TRUE(c[1].subscribe().recover());
    EXPECT_EQ(c[1].subscribe().offset(), 7u);
    EXPECT_EQ(c[1].subscribe().epoch(), "ep");
    EXPECT_TRUE(c[1].subscribe().join_leave());
    // A string payload keeps its quotes, because data holds JSON text and not the decoded value.
    EXPECT_EQ(c[2].publish().data(), R"("text")");
    // An offset may come as a number or as a quoted string; this one is the largest a 64-bit field
    // holds.
    EXPECT_EQ(c[3].history().since().offset(), UINT64_MAX);
    EXPECT_TRUE(c[3].history().reverse());
    EXPECT_EQ(c[4].refresh().token(), "new");
    EXPECT_FALSE(c[5].has_connect());  // the empty command: a pong
    EXPECT_EQ(c[5].id(), 0u);
    EXPECT_TRUE(c[6].has_send());
    // A null payload decodes to empty data, yet the command still counts as a send.
    EXPECT_EQ(c[6].send().data(), "");
}

TEST(JsonCommands, RefusesMalformedCommands) {
    // Covers text that is not a JSON object, ids outside 0 to 4294967295 or with a fraction, and
    // fields of the wrong type. In the last entry the first command is valid, but the broken
    // second one makes the whole message fail.
    const char* bad[] = {
        "not json",
        "[1,2]",
        R"({"id":-1})",
        R"({"id":4294967296})",
        R"({"id":1.5})",
        R"({"id":1,"subscribe":{"channel":5}})",
        R"({"id":1,"subscribe":"meet-1"})",
        R"({"id":1,"subscribe":{"channel":"c","recover":"yes"}})",
        R"({"id":1,"subscribe":{"channel":"c","offset":-3}})",
        R"({"id":1,"connect":{"headers":{"h":1}}})",
        R"({"id":1,"history":{"channel":"c","since":{"offset":"12x"}}})",
        "{\"id\":1}\n{broken",
    };
    for (const char* text : bad) EXPECT_FALSE(DecodeCommands(ProtocolType::json, text)) << text;
}

TEST(JsonCommands, PayloadFoundWhateverTheKeyOrderAndEscapes) {
    // The braces and the escaped quote inside strings must not be taken for the payload's end. The
    // second key spells "data" with an escape, so it replaces the first payload.
    auto commands = DecodeCommands(
        ProtocolType::json,
        R"({"publish":{"data":{"s":"a\"}b","n":[{"x":"}"}]},"channel":"c","d\u0061ta":[true]},"id":9})");
    ASSERT_TRUE(commands);
    // An escaped duplicate key counts as the same key; the last one wins, as in the parser.
    EXPECT_EQ((*commands)[0].publish().data(), "[true]");
    EXPECT_EQ((*commands)[0].publish().channel(), "c");
}

// Only encodes: each command becomes a varint length followed by its bytes. The tests do the
// decoding.
std::string roundTripProtobuf(const std::vector<protocol::Command>& commands) {
    std::string out;
    for (const auto& cmd : commands) {
        const std::string body = cmd.SerializeAsString();
        framing::AppendVarint(out, body.size());
        out += body;
    }
    return out;
}

TEST(ProtobufCommands, DecodesLengthPrefixedCommands) {
    protocol::Command publish;
    publish.set_id(3);
    publish.mutable_publish()->set_channel("meet-1");
    // The length is given because the leading zero byte would otherwise end the string at once.
    publish.mutable_publish()->set_data(std::string("\x00\xff\x01", 3));
    protocol::Command pong;  // empty: encodes as a zero length
    auto commands = DecodeCommands(ProtocolType::protobuf, roundTripProtobuf({publish, pong}));
    ASSERT_TRUE(commands);
    ASSERT_EQ(commands->size(), 2u);
    EXPECT_EQ((*commands)[0].publish().data(), std::string("\x00\xff\x01", 3));
    // A zero length is a command of its own, not the end of the data.
    EXPECT_EQ((*commands)[1].ByteSizeLong(), 0u);
}

TEST(ProtobufCommands, RefusesTruncatedOrGarbledData) {
    protocol::Command cmd;
    cmd.set_id(1);
    cmd.mutable_subscribe()->set_channel("c");
    const std::string whole = roundTripProtobuf({cmd});
    // One byte short: the prefix promises more than is there.
    EXPECT_FALSE(DecodeCommands(ProtocolType::protobuf, whole.substr(0, whole.size() - 1)));
    // The frame is complete, with length 3 and three bytes, but those bytes are no valid command.
    EXPECT_FALSE(DecodeCommands(ProtocolType::protobuf, std::string("\x03\xff\xff\xff", 4)));
    // Each byte says that another follows, so the length itself never ends.
    EXPECT_FALSE(DecodeCommands(ProtocolType::protobuf, std::string(11, '\xff')));
}

// Builds a push with the given payload. The quotes in the channel name force the JSON encoder to
// escape it.
protocol::Reply publicationReply(std::string data) {
    protocol::Reply reply;
    auto* push = reply.mutable_push();
    push->set_channel("meet-\"1\"");
    push->mutable_pub()->set_data(std::move(data));
    push->mutable_pub()->set_offset(12);
    push->mutable_pub()->mutable_info()->set_user("u");
    push->mutable_pub()->mutable_info()->set_client("c");
    return reply;
}

TEST(JsonReplies, EmbedPayloadsAsJsonValues) {
    const std::string line =
        EncodeReply(ProtocolType::json, publicationReply(R"({"msg": "welcome"})"));
    ASSERT_EQ(line.back(), '\n');
    // Compared as exact text, which fixes the field order and shows that the payload keeps the
    // space after its colon while the rest has none.
    EXPECT_EQ(
        line,
        R"({"push":{"channel":"meet-\"1\"","pub":{"data":{"msg": "welcome"},"info":{"user":"u","client":"c"},"offset":12}}})"
        "\n");
}

TEST(JsonReplies, KeepEveryReplyOnOneParseableLine) {
    // Data that parses as JSON is embedded as a value, so 42 becomes a number; other data becomes
    // a string. The byte 0xff is not valid UTF-8 and turns into the three bytes of U+FFFD, so
    // three bytes become five.
    const struct {
        std::string data;
        json expected;
    } cases[] = {
        {"{\n  \"a\": 1\n}", json{{"a", 1}}},  // a line break would end the line
        {std::string("\x00\x01\xff", 3),
         json(std::string("\x00\x01\xef\xbf\xbd", 5))},  // bytes: a string, invalid UTF-8 replaced
        {"plain text", json("plain text")},
        {"42", json(42)},
    };
    for (const auto& c : cases) {
        const std::string line = EncodeReply(ProtocolType::json, publicationReply(c.data));
        // The first line break found must be the last character, so there is no other.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << c.data;
        const json parsed = json::parse(line);
        EXPECT_EQ(parsed["push"]["pub"]["data"], c.expected) << c.data;
    }
}

TEST(JsonReplies, WriteResultsWithSchemaFieldNames) {
    protocol::Reply reply;
    reply.set_id(7);
    auto* sub = reply.mutable_subscribe();
    sub->set_recoverable(true);
    sub->set_epoch("ep");
    sub->set_offset(5);
    sub->set_positioned(true);
    sub->set_was_recovering(true);
    sub->set_recovered(true);
    sub->set_data(R"({"msg": "welcome"})");
    sub->add_publications()->set_data("[1]");
    const json parsed = json::parse(EncodeReply(ProtocolType::json, reply));
    // Both sides are parsed, so spacing and key order don't matter here, unlike in the exact
    // comparisons below.
    EXPECT_EQ(
        parsed,
        json::parse(
            R"({"id":7,"subscribe":{"recoverable":true,"epoch":"ep","offset":5,"positioned":true,
        "was_recovering":true,"recovered":true,"data":{"msg":"welcome"},"publications":[{"data":[1]}]}})"));

    protocol::Reply error;
    error.set_id(8);
    error.mutable_error()->set_code(103);
    error.mutable_error()->set_message("permission denied");
    EXPECT_EQ(EncodeReply(ProtocolType::json, error),
              "{\"id\":8,\"error\":{\"code\":103,\"message\":\"permission denied\"}}\n");

    protocol::Reply empty;
    empty.set_id(9);
    // Merely touching the field marks it as set, so an empty result is written as {} and not left
    // out.
    empty.mutable_publish();
    EXPECT_EQ(EncodeReply(ProtocolType::json, empty), "{\"id\":9,\"publish\":{}}\n");
    EXPECT_EQ(EncodeReply(ProtocolType::json, protocol::Reply()), "{}\n");  // a ping
}

TEST(ProtobufReplies, AreLengthPrefixedAndCarryBytesUnchanged) {
    // Holds a zero byte, a line feed, an invalid UTF-8 byte and a quote, all of which the JSON
    // form would have to alter.
    const std::string binary("\x00\x0a\xff\"", 4);
    const std::string frame = EncodeReply(ProtocolType::protobuf, publicationReply(binary));
    const auto cut = framing::NextDelimited(frame, 1 << 20);
    ASSERT_EQ(cut.status, framing::Status::frame);
    EXPECT_EQ(cut.consumed, frame.size());
    protocol::Reply back;
    ASSERT_TRUE(back.ParseFromArray(cut.payload.data(), static_cast<int>(cut.payload.size())));
    EXPECT_EQ(back.push().pub().data(), binary);
    // An empty reply has no body, so only its length remains: one zero byte.
    EXPECT_EQ(EncodeReply(ProtocolType::protobuf, protocol::Reply()),
              std::string(1, '\0'));  // a ping
}

TEST(EmulationRequests, CarryCommandsAsTextOrBytes) {
    auto text = DecodeEmulationRequest(
        ProtocolType::json,
        R"({"session":"s","node":"n","data":"{\"id\":2,\"subscribe\":{\"channel\":\"c\"}}"})");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->session(), "s");
    EXPECT_EQ(text->node(), "n");
    // The string has been unescaped by now, so its text goes through the command decoder like a
    // direct message.
    auto inner = DecodeCommands(ProtocolType::json, text->data());
    ASSERT_TRUE(inner);
    EXPECT_EQ((*inner)[0].subscribe().channel(), "c");

    auto object =
        DecodeEmulationRequest(ProtocolType::json, R"({"session":"s","node":"n","data":{"id":3}})");
    ASSERT_TRUE(object);
    // Data given as an object is kept as its JSON text, so both forms can be decoded alike.
    EXPECT_EQ(object->data(), R"({"id":3})");

    protocol::EmulationRequest binary;
    binary.set_session("s");
    binary.set_data(std::string("\x00", 1));
    // The envelope is parsed without a length prefix, unlike a protobuf command.
    auto decoded = DecodeEmulationRequest(ProtocolType::protobuf, binary.SerializeAsString());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->data(), std::string("\x00", 1));

    EXPECT_FALSE(DecodeEmulationRequest(ProtocolType::json, "{\"session\":1}"));
    EXPECT_FALSE(DecodeEmulationRequest(ProtocolType::json, "nope"));
}

}  // namespace
}  // namespace realtime
