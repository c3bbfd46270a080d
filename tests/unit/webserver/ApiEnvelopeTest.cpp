// The envelope: reading it, writing Data back for the operation, unknown
// operations and the reply writer. No database is touched here.
#include <gtest/gtest.h>

#include "dto/ApiJson.hpp"
#include "dto/aqiModel.pb.h"
#include "pkg/Config/Config.hpp"
#include "pkg/webserver/Api.hpp"

namespace {

using namespace webserver;

// Keys are matched without regard to case, so "type", "SECRET" and "data" fill Type, Secret and
// Data. Values are taken over unchanged, blanks included.
TEST(ApiEnvelope, DecodesKeysIgnoringCaseWithExactKeysWinning) {
    auto e = DecodeApiRequest(R"({"type":"Login","SECRET":" s ","data":{"UserName":"a"}})");
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->Type, "Login");
    EXPECT_EQ(e->Secret, " s ");  // trimmed later, when the caller is resolved
    ASSERT_TRUE(e->Data);
    EXPECT_EQ((*e->Data)["UserName"], "a");

    // The folded key comes second here, so a reader in which the last key wins would give
    // "folded".
    auto both = DecodeApiRequest(R"({"Type":"Exact","type":"folded"})");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->Type, "Exact");
}

TEST(ApiEnvelope, RefusesWhatCannotBeAnEnvelope) {
    // A present field must have the right JSON type, or the whole envelope is refused: a number
    // for Type or a list for Data is not quietly ignored. Null is the exception and counts as
    // absent, both for Data and for the whole body. Reading stops at the end of the first JSON
    // value, which is why text after the closing brace does no harm while a missing brace does.
    const struct {
        std::string body;
        bool ok;
    } cases[] = {
        {"", false},
        {"   ", false},
        {"not json", false},
        {"[]", false},
        {"\"Login\"", false},
        {R"({"Type":5})", false},
        {R"({"Secret":{}})", false},
        {R"({"Data":[]})", false},
        {R"({"Data":"x"})", false},
        {R"({"Data":3})", false},
        {R"({"PanelUser":7})", false},
        {R"({"PanelUser":{"Role":"admin"}})", false},
        {"{\"Type\":\"Login\",\"Data\":{\"UserName\":\"\xff\xfe\"}}", false},  // not UTF-8
        {R"({"Type":"Login")", false},                                         // cut short
        {R"({"Type":"Login","Data":null})", true},
        {R"({"Type":"Login"})", true},
        {R"({"Type":"Login","PanelUser":{"ID":"x","Role":1}})", true},
        {R"({"Type":"Login"} trailing text is not read)", true},
        {"null", true},
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeApiRequest(c.body).has_value(), c.ok) << c.body;
}

TEST(ApiEnvelope, RefusesNestingBeyondTheLimitWithoutRecursing) {
    // A reader that calls itself for each bracket could run out of stack on 100000 levels, so the
    // depth has to be checked while reading. The body is well formed, which leaves its depth as
    // the reason for the refusal.
    std::string deep = R"({"Type":"Login","Data":{"x":)";
    deep += std::string(100000, '[') + std::string(100000, ']') + "}}";
    EXPECT_FALSE(DecodeApiRequest(deep));

    // With the two enclosing objects this is 102 levels deep, so the limit may not be set below
    // that.
    std::string fine = R"({"Type":"Login","Data":{"x":)";
    fine += std::string(100, '[') + std::string(100, ']') + "}}";
    EXPECT_TRUE(DecodeApiRequest(fine));
}

TEST(ApiEnvelope, DataReachesTheOperationThroughFloatingPoint) {
    auto e = DecodeApiRequest(R"({"Data":{"ID":3,"Big":9007199254740993,"Name":"100%"}})");
    ASSERT_TRUE(e);
    auto text = ApiDataText(*e);
    ASSERT_TRUE(text);
    auto data = nlohmann::json::parse(*text);
    // The 3 of the request has become a floating-point number by the time it is written back, so
    // an operation must accept whole floats for its integer fields.
    EXPECT_TRUE(data["ID"].is_number_float());
    EXPECT_EQ(data["Big"].get<double>(), 9007199254740992.0);  // 2^53 + 1 lost its last bit
    // The percent sign must come through as it is, which it would not if the text were used as a
    // format string on the way.
    EXPECT_EQ(data["Name"], "100%");

    // A whole float still decodes into an integer field.
    main::MeetInfoRequest request;
    ASSERT_TRUE(dto::FromApiJsonText(*text, request));
    EXPECT_EQ(request.id(), 3);

    // An envelope without Data still yields a text, "null", and not an error, so an operation can
    // decode it like any other Data.
    ApiReqModel none;
    EXPECT_EQ(ApiDataText(none).value(), "null");
}

TEST(ApiEnvelope, UnknownOperationsAnswerBadRequest) {
    // Operation names are compared exactly: a different case or one trailing blank makes the name
    // unknown. That is an ordinary reply with a status, not a failure of ParseApiRequest, hence
    // the check that a reply exists.
    for (const char* type : {"", "login", "LOGIN", "Logout", "join "}) {
        ApiReqModel e;
        e.Type = type;
        auto reply = ParseApiRequest(e);
        ASSERT_TRUE(reply);
        EXPECT_EQ(WriteToResponse(*reply).value(), R"({"Status":"badRequest","Message":""})")
            << type;
    }
}

TEST(ApiEnvelope, WriterLeavesZeroFieldsOutOfMessagesAndKeepsTextUnchanged) {
    main::CreateMeetResponse m;
    m.set_status("error");
    m.set_message("100% full");
    // The title was not set, so it has no key in the reply at all. The whole text is compared,
    // which also fixes the order of the keys and the absence of blanks.
    EXPECT_EQ(WriteToResponse(ApiReply(m)).value(), R"({"Status":"error","Message":"100% full"})");
    // A text that cannot be written as JSON leaves the body empty.
    main::CreateMeetResponse broken;
    // The byte 0xff cannot occur in UTF-8, so there is no valid JSON string for this title and the
    // writer returns no value instead of a damaged body.
    broken.set_title(std::string("\xff"));
    EXPECT_FALSE(WriteToResponse(ApiReply(broken)));
}

TEST(ApiEnvelope, UndecodableBodiesAnswerBadRequestWithStatus200) {
    auto answer = HandleApiBody("{{{");
    // The HTTP status stays 200 even when the body cannot be read; a client learns of the error
    // only from Status in the reply.
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, R"({"Status":"badRequest","Message":""})");
}

TEST(ApiEnvelope, OperationsNeedingTheSecretRefuseAnEmptyOne) {
    // The settings are shared by the whole process, so the list is cleared again at the end;
    // otherwise later tests that call CreateMeet without a secret would be refused.
    Config::Settings().Post_method_need_api_secret = {"CreateMeet"};
    // The body has no Secret at all, which counts the same as an empty one. The refusal comes in
    // place of the operation's own reply.
    auto answer = HandleApiBody(R"({"Type":"CreateMeet","Data":{"Title":"x"}})");
    EXPECT_EQ(answer.body, R"({"Status":"SecretNotValid","Message":""})");
    // Types are compared exactly: "createmeet" needs no secret and is no operation.
    answer = HandleApiBody(R"({"Type":"createmeet","Secret":"  "})");
    EXPECT_EQ(answer.body, R"({"Status":"badRequest","Message":""})");
    Config::Settings().Post_method_need_api_secret.clear();
}

}  // namespace

namespace {

// What the operation itself would decode: Data written back to text, read into the request.
std::optional<int32_t> generalMeetInfoId(const webserver::ApiReqModel& envelope) {
    // An absent ID gives 0, the protobuf default, while Data that cannot be decoded gives nothing.
    // Callers rely on this difference: {} means 0, but {"ID":"5"} means no id.
    auto data = webserver::ApiDataText(envelope);
    if (!data) return std::nullopt;
    main::MeetInfoRequest request;
    if (!dto::FromApiJsonText(*data, request)) return std::nullopt;
    return request.id();
}

}  // namespace

TEST(ApiEnvelope, MeetInfoIdReadsEveryDataShapeAsTheOperationWould) {
    // The bounds are those of a 32-bit signed integer: 2147483647 is read and 2147483648 is
    // refused, not wrapped round. A float is accepted only if it is whole, so 5.0 gives 5 and 5.5
    // nothing. Null and a missing key both give 0. When "ID" and "iD" are both present the exact
    // key wins in either order. The lowest value is written as -2147483647 - 1 because 2147483648
    // by itself does not fit an int.
    const struct {
        const char* data;
        std::optional<int32_t> id;
    } cases[] = {
        {R"({"ID":5})", 5},
        {R"({"ID":-7})", -7},
        {R"({"ID":0})", 0},
        {R"({"ID":2147483647})", 2147483647},
        {R"({"ID":-2147483648})", -2147483647 - 1},
        {R"({"ID":2147483648})", std::nullopt},
        {R"({"ID":-2147483649})", std::nullopt},
        {R"({"ID":18446744073709551615})", std::nullopt},
        {R"({"ID":5.0})", 5},
        {R"({"ID":5.5})", std::nullopt},
        {R"({"ID":"5"})", std::nullopt},
        {R"({"ID":true})", std::nullopt},
        {R"({"ID":null})", 0},
        {R"({"ID":{}})", std::nullopt},
        {R"({"id":9})", 9},
        {R"({"iD":9,"ID":3})", 3},
        {R"({"ID":3,"id":9})", 3},
        {R"({"ID":4,"Other":"x"})", 4},
        {R"({"Other":1})", 0},
        {R"({})", 0},
        {"null", 0},
    };
    for (const auto& c : cases) {
        // The data text is pasted into the body unchanged, so each case passes through the real
        // envelope reader and its number conversion.
        auto envelope =
            DecodeApiRequest(std::string(R"({"Type":"GetMeetInfo","Data":)") + c.data + "}");
        ASSERT_TRUE(envelope) << c.data;
        EXPECT_EQ(MeetInfoRequestId(*envelope), c.id) << c.data;
        // MeetInfoRequestId is a second way to the id, so it is held to the general decoding as
        // well as to the table. If the general rules change, this line shows where the two have
        // parted.
        EXPECT_EQ(MeetInfoRequestId(*envelope), generalMeetInfoId(*envelope)) << c.data;
    }
}

TEST(ApiEnvelope, MeetInfoReplyWriterGivesTheGeneralWritersText) {
    // The titles cover what a JSON string writer must treat specially: quotes, backslashes,
    // control characters, a nul byte, and characters of two, three and four bytes. The title with
    // a nul is given its length, 12, because a plain C string would end at that nul. The last two
    // are not valid UTF-8, one holding an impossible byte and one cut inside a three-byte
    // character.
    const std::string titles[] = {"",
                                  "plain",
                                  "quote \" and back\\slash / slash",
                                  "\b\f\n\r\t",
                                  std::string("\x01\x1f\x7f", 3),
                                  std::string("nul \0 inside", 12),
                                  "\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80",
                                  "broken \xff utf-8",
                                  "cut \xe4\xb8"};
    // Counts the replies the general writer could write. Two writers that fail on everything would
    // also agree, and the check after the loops rules that out.
    int written = 0;
    // All combinations are tried, 3 * 4 * 2 * 2 * 9 = 432 replies, because leaving out zero fields
    // changes which keys and commas are written. An empty status, id 0, false flags and an empty
    // title each take part.
    for (const std::string status : {"ok", "", "UserCountLimit"}) {
        for (const int32_t id : {0, 42, -1, 2147483647}) {
            for (const bool userPass : {false, true}) {
                for (const bool adminPass : {false, true}) {
                    for (const auto& title : titles) {
                        main::MeetInfoResponse reply;
                        reply.set_status(status);
                        reply.set_id(id);
                        reply.set_userneedpass(userPass);
                        reply.set_adminneedpass(adminPass);
                        reply.set_title(title);
                        const auto general = WriteToResponse(ApiReply(reply));
                        // Results are compared as a whole: both writers must give the same text,
                        // or both must give none.
                        EXPECT_EQ(WriteMeetInfoReply(reply), general) << reply.ShortDebugString();
                        written += general.has_value();
                    }
                }
            }
        }
    }
    EXPECT_GT(written, 0);
    // The loops above set neither Message nor Info, so a reply carrying both is checked
    // separately.
    main::MeetInfoResponse withInfo;
    withInfo.set_status("ok");
    withInfo.set_message("m");
    withInfo.mutable_info()->set_title("t");
    EXPECT_EQ(WriteMeetInfoReply(withInfo), WriteToResponse(ApiReply(withInfo)));
}

namespace {

// Whatever the scanner reads, the general reader reads the same way.
void expectScanAgreesWithGeneralReader(const std::string& body) {
    // The check works in one direction only. The scanner may decline any body, and then there is
    // nothing to compare; but once it returns a result, the general reader must accept the body
    // and find the same Type, Secret and ID.
    const auto scanned = webserver::ScanMeetInfoEnvelope(body);
    if (!scanned) return;
    const auto general = webserver::DecodeApiRequest(body);
    ASSERT_TRUE(general) << body;
    EXPECT_EQ(general->Type, scanned->Type) << body;
    EXPECT_EQ(general->Secret, scanned->Secret) << body;
    // The general side may be empty, while the scanned ID is a plain number, so this also fails
    // when the general reader finds no id.
    EXPECT_EQ(generalMeetInfoId(*general), scanned->ID) << body;
}

}  // namespace

TEST(ApiEnvelope, ScannerReadsOnlyTheUsualShapeAndAsTheGeneralReaderDoes) {
    // The UTF-8 byte order mark; a body that starts with it is left to the general reader.
    const std::string bom = "\xef\xbb\xbf";
    // Key order and blanks between tokens are free, and Type may name another operation, as
    // "Login" shows. Much of what is declined is still valid: 5.0, a lower-case "id", an extra
    // key, an escaped letter or a non-ASCII secret are left to the general reader, not reported as
    // errors. 05 is declined because JSON allows no leading zeros, while -0 is an ordinary 0. Type
    // and an integer ID inside Data are required; Secret may be missing.
    const struct {
        std::string body;
        std::optional<int32_t> id;  // nothing: left to the general reader
    } cases[] = {
        {R"({"Type":"GetMeetInfo","Data":{"ID":5}})", 5},
        {R"({"Data":{"ID":5},"Secret":"s e c","Type":"GetMeetInfo"})", 5},
        {" \n{ \"Type\" : \"GetMeetInfo\" ,\t\"Data\" : { \"ID\" : -12 } }\r\n", -12},
        {R"({"Type":"GetMeetInfo","Data":{"ID":5}} trailing text is not read)", 5},
        {R"({"Type":"Login","Secret":"","Data":{"ID":0}})", 0},
        {R"({"Type":"GetMeetInfo","Data":{"ID":-0}})", 0},
        {R"({"Type":"GetMeetInfo","Data":{"ID":2147483647}})", 2147483647},
        {R"({"Type":"GetMeetInfo","Data":{"ID":-2147483648}})", -2147483647 - 1},
        {R"({"Type":"GetMeetInfo","Data":{"ID":2147483648}})", std::nullopt},
        {R"({"Type":"GetMeetInfo","Data":{"ID":-2147483649}})", std::nullopt},
        {R"({"Type":"GetMeetInfo","Data":{"ID":00000000001}})", std::nullopt},
        {R"({"Type":"GetMeetInfo","Data":{"ID":05}})", std::nullopt},
        {R"({"Type":"GetMeetInfo","Data":{"ID":5.0}})", std::nullopt},
        {R"({"Type":"GetMeetInfo","Data":{"ID":5e0}})", std::nullopt},
        {R"({"Type":"GetMeetInfo","Data":{"ID":-}})", std::nullopt},
        {R"({"Type":"GetMeetInfo","Data":{"ID":"5"}})", std::nullopt},
        {R"({"Type":"GetMeetInfo","Data":{"ID":null}})", std::nullopt},
        {R"({"Type":"GetMeetInfo","Data":{"id":5}})", std::nullopt},
        {R"({"Type":"GetMeetInfo","Data":{"ID":5,"X":1}})", std::nullopt},
        {R"({"Type":"GetMeetInfo","Data":{}})", std::nullopt},
        {R"({"Type":"GetMeetInfo","Data":null})", std::nullopt},
        {R"({"Type":"GetMeetInfo"})", std::nullopt},
        {R"({"Data":{"ID":5}})", std::nullopt},
        {R"({"type":"GetMeetInfo","Data":{"ID":5}})", std::nullopt},
        {R"({"Type":"Login","Type":"GetMeetInfo","Data":{"ID":5}})", std::nullopt},
        {R"({"Type":"GetMeetInfo","Data":{"ID":5},"Data":{"ID":6}})", std::nullopt},
        {R"({"Type":"GetMeetInfo","Secret":null,"Data":{"ID":5}})", std::nullopt},
        {R"({"Type":"Get\u004deetInfo","Data":{"ID":5}})", std::nullopt},
        {"{\"Type\":\"GetMeetInfo\",\"Secret\":\"\xc3\xa9\",\"Data\":{\"ID\":5}}", std::nullopt},
        {"{\"Type\":\"GetMeetInfo\",\"Secret\":\"\xff\",\"Data\":{\"ID\":5}}", std::nullopt},
        {"{\"Type\":\"GetMeetInfo\",\"Secret\":\"a\tb\",\"Data\":{\"ID\":5}}", std::nullopt},
        {R"({"Type":"GetMeetInfo","Data":{"ID":5},"PanelUser":{}})", std::nullopt},
        {R"({"Type":"GetMeetInfo","Data":{"ID":5},})", std::nullopt},
        {R"({"Type":"GetMeetInfo","Data":{"ID":5})", std::nullopt},
        {R"({"Type":"GetMeetInfo" "Data":{"ID":5}})", std::nullopt},
        {bom + R"({"Type":"GetMeetInfo","Data":{"ID":5}})", std::nullopt},
        {"", std::nullopt},
        {"null", std::nullopt},
        {"[]", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto scanned = webserver::ScanMeetInfoEnvelope(c.body);
        // Only the ID is compared with the table; Type and Secret are compared with the general
        // reader in the next step.
        EXPECT_EQ(scanned ? std::optional(scanned->ID) : std::nullopt, c.id) << c.body;
        expectScanAgreesWithGeneralReader(c.body);
    }
}

TEST(ApiEnvelope, ScannerNeverReadsABrokenOrAlteredBodyOtherwiseThanTheGeneralReader) {
    // Every cut and every one-byte insertion of the usual bodies: what the
    // scanner still reads must be what the general reader reads, and what
    // the general reader refuses the scanner must refuse.
    const std::string bodies[] = {
        R"({"Type":"GetMeetInfo","Secret":"key","Data":{"ID":-42}})",
        R"({ "Data" : { "ID" : 7 } , "Type" : "GetMeetInfo" })",
    };
    // The inserts are the characters that change how JSON is split, together with a control
    // character and a byte that is invalid in UTF-8. A "0" put into -42 gives -042, which is not
    // JSON, or -402, which is another valid id; the scanner has to tell them apart.
    const std::string inserts[] = {" ", "\n", "x", "\"", ",",  ":",    "0",   "-",
                                   ".", "e",  "{", "}",  "\\", "\x01", "\xff"};
    for (const auto& body : bodies) {
        // The position runs up to and including the end, so the last cut is the complete body and
        // the last inserts are appended after the closing brace, where trailing text is allowed.
        for (std::size_t at = 0; at <= body.size(); ++at) {
            expectScanAgreesWithGeneralReader(body.substr(0, at));
            for (const auto& insert : inserts) {
                std::string changed = body;
                changed.insert(at, insert);
                expectScanAgreesWithGeneralReader(changed);
            }
            // At the end position there is no byte left to drop.
            if (at < body.size()) {
                std::string dropped = body;
                dropped.erase(at, 1);
                expectScanAgreesWithGeneralReader(dropped);
            }
        }
    }
}
