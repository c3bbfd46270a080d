// The admission rules of "/rtc": a table of requests from one socket that has
// a session and a handle of its own, each either forwarded, refused with
// Janus's error code, or preceded by the room's creation.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/janus/Admission.hpp"
#include "lib/janus/ApiError.hpp"

namespace {

using janus::Verdict;
using nlohmann::json;
using Kind = janus::Verdict::Kind;

// Drives janus::Admission with hand-written messages: browser requests go to Check, Janus's
// replies go to Observe, and the verdicts are compared with what is expected. State builds up
// inside one Admission object, so order matters: create and its success reply give the session,
// attach and its reply give the handle, and a publisher join followed by RoomReady opens the room.
// A table's rows run against that same object. Expiry and throttling depend on times passed in as
// arguments, so no test has to wait.
constexpr int64_t kNow = 1'700'000'000;
// The test picks this id. It becomes the socket's own only when admit() passes it to Observe as
// data.id of the create reply.
constexpr uint64_t kSession = 1001;
constexpr uint64_t kHandle = 2001;
// Neither foreign id is ever given to Observe as a new session or handle, so a request naming one
// must be refused even though its token is good.
constexpr uint64_t kForeignSession = 9001;  // another socket's
constexpr uint64_t kForeignHandle = 9002;

// Replaces signature checking with a lookup by name; a string not listed here fails like a forged
// token. Expiry times are counted from kNow, not from the real clock, so a check has to pass a
// unix time close to kNow.
janus::TokenCheck fakeTokens() {
    return [](std::string_view token) -> std::expected<janus::RoomGrant, std::string> {
        if (token == "room-7") return janus::RoomGrant{"7", kNow + 3600};
        // Valid for ten seconds: the expiry test finds it accepted at kNow + 9 and refused at kNow
        // + 10, so the expiry second itself no longer counts.
        if (token == "room-7-short") return janus::RoomGrant{"7", kNow + 10};
        if (token == "room-8") return janus::RoomGrant{"8", kNow + 3600};
        // The same room for another seat: one socket speaks for one seat only.
        if (token == "room-7-seat-2") return janus::RoomGrant{"7", kNow + 3600, "seat-2"};
        // The error side of the expected; the "bad token" row shows it reaching the browser as
        // kUnauthorized.
        return std::unexpected("token signature does not verify");
    };
}

// GoogleTest builds a new fixture for each TEST_F, so a session, handle or joined room never
// carries over to another test, while the rows inside one test do share them.
class AdmissionTest : public ::testing::Test {
  protected:
    // The rate is set far above the number of requests a table sends, so that a refusal there
    // comes from the rule under test and not from throttling.
    janus::Admission admission{fakeTokens(), janus::AdmissionOptions{.rate = {1000, 1000}}};
    // Read once and passed to every check, so the whole test happens at one instant for the rate
    // limiter.
    janus::Admission::Clock::time_point now = janus::Admission::Clock::now();

    // Takes the request by value, so a JSON object that a test uses several times, such as a join
    // or a keepalive, stays as it was written.
    Verdict check(json request, int64_t unixNow = kNow) {
        return admission.Check(request, now, unixNow);
    }

    // The socket creates its session and attaches the VideoRoom plugin, as janus.js does.
    void admit(const char* token = "room-7") {
        // A failed ASSERT returns from this helper only; the calling test carries on without a
        // session, and its later expectations then fail too.
        ASSERT_EQ(check({{"janus", "create"}, {"transaction", "t-create"}, {"token", token}}).kind,
                  Kind::forward);
        // The reply repeats the transaction of the create, and its data.id is what later requests
        // must give as session_id.
        admission.Observe(
            {{"janus", "success"}, {"transaction", "t-create"}, {"data", {{"id", kSession}}}});
        // Sent without a token: after the create, the socket leans on the token it was admitted
        // with.
        ASSERT_EQ(check({{"janus", "attach"},
                         {"transaction", "t-attach"},
                         {"session_id", kSession},
                         {"plugin", "janus.plugin.videoroom"}})
                      .kind,
                  Kind::forward);
        // Here data.id is a handle, and session_id tells which session it belongs to. Messages
        // built by message() name this handle by default.
        admission.Observe({{"janus", "success"},
                           {"transaction", "t-attach"},
                           {"session_id", kSession},
                           {"data", {{"id", kHandle}}}});
    }

    // Wraps a VideoRoom body in the envelope of a plugin message. The defaults name the socket's
    // own handle and session, so a caller overrides only the id it wants to be wrong; no token is
    // included.
    json message(json body, uint64_t handle = kHandle, uint64_t session = kSession) {
        return {{"janus", "message"},
                {"transaction", "t-m"},
                {"session_id", session},
                {"handle_id", handle},
                {"body", std::move(body)}};
    }

    // Needs admit() first and works once per fixture: it insists on createRoomFirst, which is the
    // verdict for the first good join, whereas a join after RoomReady is simply forwarded.
    void joinAsPublisher() {
        json join = message({{"request", "join"}, {"ptype", "publisher"}, {"room", "7"}});
        ASSERT_EQ(check(join).kind, Kind::createRoomFirst);
        admission.RoomReady("7");
    }
};

struct Row {
    const char* what;
    json request;
    Kind kind;
    // Janus's error code for a refusal, and 0 when the request is forwarded.
    int code;
};

// Runs the rows in order, so a row that is let through can change the state the next ones meet.
// The check comes in as a callable because the fixture's own check() is protected and a free
// function cannot call it.
void expectRows(AdmissionTest& test, const std::vector<Row>& rows,
                const std::function<Verdict(json)>& check) {
    for (const auto& row : rows) {
        const Verdict verdict = check(row.request);
        // Cast to int so that a failure prints the two kinds as numbers. EXPECT rather than ASSERT
        // lets the remaining rows run after a mismatch.
        EXPECT_EQ(static_cast<int>(verdict.kind), static_cast<int>(row.kind))
            << row.what << ": " << verdict.reason;
        EXPECT_EQ(verdict.code, row.code) << row.what << ": " << verdict.reason;
    }
}

// A good token is not enough by itself: with "room-7", the info request is still refused, and so
// is the keepalive, because no session exists yet. The accepted create stands last, so the other
// rows run before any create has been forwarded.
TEST_F(AdmissionTest, BeforeASessionOnlyACreateWithAValidTokenPasses) {
    const std::vector<Row> rows = {
        {"no token",
         {{"janus", "create"}, {"transaction", "a"}},
         Kind::refuse,
         janus::kUnauthorized},
        {"bad token",
         {{"janus", "create"}, {"transaction", "a"}, {"token", "forged"}},
         Kind::refuse,
         janus::kUnauthorized},
        {"token not a string",
         {{"janus", "create"}, {"transaction", "a"}, {"token", 7}},
         Kind::refuse,
         janus::kUnauthorized},
        {"no transaction",
         {{"janus", "create"}, {"token", "room-7"}},
         Kind::refuse,
         janus::kMissingMandatoryElement},
        {"reserved transaction",
         {{"janus", "create"}, {"transaction", "convoke-gateway:1"}, {"token", "room-7"}},
         Kind::refuse,
         janus::kUnauthorized},
        {"no verb",
         {{"transaction", "a"}, {"token", "room-7"}},
         Kind::refuse,
         janus::kMissingMandatoryElement},
        {"not an object", json::array({1, 2}), Kind::refuse, janus::kInvalidJsonObject},
        {"server information",
         {{"janus", "info"}, {"transaction", "a"}, {"token", "room-7"}},
         Kind::refuse,
         janus::kUnauthorized},
        {"keepalive of a session never created",
         {{"janus", "keepalive"},
          {"transaction", "a"},
          {"token", "room-7"},
          {"session_id", kForeignSession}},
         Kind::refuse,
         janus::kSessionNotFound},
        {"valid create",
         {{"janus", "create"}, {"transaction", "a"}, {"token", "room-7"}},
         Kind::forward,
         0},
    };
    expectRows(*this, rows, [this](json r) { return check(std::move(r)); });
}

// Variants of one good trickle differ in a single field, so the code tells which rule refused
// them: foreign handle 9002 under session 1001 gives kHandleNotFound, while the socket's own
// handle 2001 under session 9001 gives kSessionNotFound.
TEST_F(AdmissionTest, ASocketUsesOnlyItsOwnSessionsHandlesRoomAndPlugin) {
    admit();
    const json onOwnHandle = {{"janus", "trickle"},
                              {"transaction", "x"},
                              {"session_id", kSession},
                              {"handle_id", kHandle},
                              {"candidate", {{"completed", true}}}};
    json foreignHandle = onOwnHandle;
    foreignHandle["handle_id"] = kForeignHandle;
    json handleOfOtherSession = onOwnHandle;
    handleOfOtherSession["session_id"] = kForeignSession;
    json tooManyCandidates = onOwnHandle;
    // The single candidate is removed so that the list is the only thing left to object to.
    tooManyCandidates.erase("candidate");
    tooManyCandidates["candidates"] = json::array();
    // 65 entries are expected to be too many. The row shows only that 65 is past the limit, not
    // where the limit lies.
    for (int i = 0; i < 65; ++i) tooManyCandidates["candidates"].push_back({{"candidate", "c"}});

    const std::vector<Row> rows = {
        {"another plugin",
         {{"janus", "attach"},
          {"transaction", "x"},
          {"session_id", kSession},
          {"plugin", "janus.plugin.streaming"}},
         Kind::refuse,
         janus::kUnauthorizedPlugin},
        {"attach on another socket's session",
         {{"janus", "attach"},
          {"transaction", "x"},
          {"session_id", kForeignSession},
          {"plugin", "janus.plugin.videoroom"}},
         Kind::refuse,
         janus::kSessionNotFound},
        {"session id as text",
         {{"janus", "keepalive"}, {"transaction", "x"}, {"session_id", std::to_string(kSession)}},
         Kind::refuse,
         janus::kMissingMandatoryElement},
        {"keepalive leaning on the admitted token",
         {{"janus", "keepalive"}, {"transaction", "x"}, {"session_id", kSession}},
         Kind::forward,
         0},
        {"a token for another room",
         {{"janus", "keepalive"},
          {"transaction", "x"},
          {"session_id", kSession},
          {"token", "room-8"}},
         Kind::refuse,
         janus::kUnauthorized},
        {"a token of the same room for another seat",
         {{"janus", "keepalive"},
          {"transaction", "x"},
          {"session_id", kSession},
          {"token", "room-7-seat-2"}},
         Kind::refuse,
         janus::kUnauthorized},
        {"trickle on its own handle", onOwnHandle, Kind::forward, 0},
        {"trickle on another socket's handle", foreignHandle, Kind::refuse, janus::kHandleNotFound},
        {"its handle named under another session", handleOfOtherSession, Kind::refuse,
         janus::kSessionNotFound},
        {"a flood of candidates", tooManyCandidates, Kind::refuse, janus::kInvalidElementType},
        {"message to another socket's handle",
         message({{"request", "join"}, {"ptype", "publisher"}, {"room", "7"}}, kForeignHandle),
         Kind::refuse, janus::kHandleNotFound},
        {"hangup of its own handle",
         {{"janus", "hangup"},
          {"transaction", "x"},
          {"session_id", kSession},
          {"handle_id", kHandle}},
         Kind::forward,
         0},
        {"claim a session",
         {{"janus", "claim"}, {"transaction", "x"}, {"session_id", kForeignSession}},
         Kind::refuse,
         janus::kUnauthorized},
    };
    expectRows(*this, rows, [this](json r) { return check(std::move(r)); });
}

// Runs in two phases on one handle, before and after it joins room 7, because configure and
// publish depend on having joined while requests such as create stay refused in both.
TEST_F(AdmissionTest, VideoRoomRequestsStayInTheTokensRoom) {
    admit();
    // 32 * 1024 + 1 = 32769 characters, one more than 32 KiB.
    const std::string bigSdp(32 * 1024 + 1, 'a');
    // The three jsep bodies are sent before the join, where a plain configure gets kUnauthorized.
    // Their rows expect jsep error codes instead, so a malformed jsep has to be reported ahead of
    // the missing join.
    json oversizedOffer = message({{"request", "configure"}, {"audio", true}});
    oversizedOffer["jsep"] = {{"type", "offer"}, {"sdp", bigSdp}};
    json offerWithoutType = message({{"request", "configure"}});
    offerWithoutType["jsep"] = {{"sdp", "v=0"}};
    // A jsep of the wrong JSON type gets kInvalidElementType, unlike an object lacking its type,
    // which gets kJsepInvalidSdp.
    json jsepNotObject = message({{"request", "configure"}});
    jsepNotObject["jsep"] = "v=0";

    // No row here may be let through, since the join after the table must still count as the
    // first. Room ids are text: "7" matches the token's room, but the number 7 is refused.
    const std::vector<Row> beforeJoin = {
        // Refused joins leave the handle outside the room (the next row).
        {"join that records",
         message({{"request", "join"},
                  {"ptype", "publisher"},
                  {"room", "7"},
                  {"record", true},
                  {"filename", "/root/x"}}),
         Kind::refuse, janus::kUnauthorized},
        {"configure before joining", message({{"request", "configure"}, {"audio", true}}),
         Kind::refuse, janus::kUnauthorized},
        {"create a room", message({{"request", "create"}, {"room", "7"}}), Kind::refuse,
         janus::kUnauthorized},
        {"destroy the room", message({{"request", "destroy"}, {"room", "7"}}), Kind::refuse,
         janus::kUnauthorized},
        {"list rooms", message({{"request", "list"}}), Kind::refuse, janus::kUnauthorized},
        {"edit the room", message({{"request", "edit"}, {"room", "7"}}), Kind::refuse,
         janus::kUnauthorized},
        {"kick someone", message({{"request", "kick"}, {"room", "7"}, {"id", "p"}}), Kind::refuse,
         janus::kUnauthorized},
        {"forward RTP elsewhere", message({{"request", "rtp_forward"}, {"room", "7"}}),
         Kind::refuse, janus::kUnauthorized},
        {"no request at all", message(json::object()), Kind::refuse, janus::kUnauthorized},
        {"body not an object", message("join"), Kind::refuse, janus::kMissingMandatoryElement},
        {"join another room", message({{"request", "join"}, {"ptype", "publisher"}, {"room", "8"}}),
         Kind::refuse, janus::kUnauthorized},
        {"join the room as a number",
         message({{"request", "join"}, {"ptype", "publisher"}, {"room", 7}}), Kind::refuse,
         janus::kUnauthorized},
        {"join without a room", message({{"request", "join"}, {"ptype", "publisher"}}),
         Kind::refuse, janus::kUnauthorized},
        {"join as something else",
         message({{"request", "join"}, {"ptype", "admin"}, {"room", "7"}}), Kind::refuse,
         janus::kUnauthorized},
        {"sdp over the limit", oversizedOffer, Kind::refuse, janus::kJsepInvalidSdp},
        {"jsep without a type", offerWithoutType, Kind::refuse, janus::kJsepInvalidSdp},
        {"jsep not an object", jsepNotObject, Kind::refuse, janus::kInvalidElementType},
    };
    expectRows(*this, beforeJoin, [this](json r) { return check(std::move(r)); });

    // The first join waits for the room; later ones go straight on.
    json join = message({{"request", "join"}, {"ptype", "publisher"}, {"room", "7"}});
    // The verdict asks the caller to create the room before passing the join on, and names that
    // room; the caller reports back through RoomReady.
    const Verdict first = check(join);
    ASSERT_EQ(first.kind, Kind::createRoomFirst);
    EXPECT_EQ(first.room, "7");
    admission.RoomReady("7");

    json offer = message({{"request", "configure"}, {"audio", true}, {"video", true}});
    offer["jsep"] = {{"type", "offer"}, {"sdp", "v=0\r\n"}};
    // The very join that had to wait above is now forwarded. A request may name the token's room,
    // as start does with "7", or leave it out, as publish does, but naming "8" is refused.
    const std::vector<Row> afterJoin = {
        {"join again", join, Kind::forward, 0},
        {"subscribe in the room",
         message({{"request", "join"},
                  {"ptype", "subscriber"},
                  {"room", "7"},
                  {"streams", json::array()}}),
         Kind::forward, 0},
        {"configure with an offer", offer, Kind::forward, 0},
        {"publish", message({{"request", "publish"}}), Kind::forward, 0},
        {"configure that records where it likes",
         message({{"request", "configure"}, {"record", true}, {"filename", "/root/x"}}),
         Kind::refuse, janus::kUnauthorized},
        {"publish with a secret", message({{"request", "publish"}, {"secret", "s"}}), Kind::refuse,
         janus::kUnauthorized},
        {"start naming its room", message({{"request", "start"}, {"room", "7"}}), Kind::forward, 0},
        {"switch naming another room", message({{"request", "switch"}, {"room", "8"}}),
         Kind::refuse, janus::kUnauthorized},
        {"still no room creation",
         message({{"request", "create"}, {"room", "7"}, {"admin_key", "guess"}}), Kind::refuse,
         janus::kUnauthorized},
        {"still no listing of participants elsewhere",
         message({{"request", "listparticipants"}, {"room", "8"}}), Kind::refuse,
         janus::kUnauthorized},
    };
    expectRows(*this, afterJoin, [this](json r) { return check(std::move(r)); });
}

// Follows one socket past its token's expiry, a detach and a failed attach, checking that each
// takes away what it should.
TEST_F(AdmissionTest, ForgetsDetachedHandlesAndExpiredTokens) {
    admit("room-7-short");
    joinAsPublisher();
    // Carries no token, so its verdict depends on the expiry of the one given at create.
    const json keepalive = {{"janus", "keepalive"}, {"transaction", "k"}, {"session_id", kSession}};
    EXPECT_EQ(check(keepalive, kNow + 9).kind, Kind::forward);
    EXPECT_EQ(check(keepalive, kNow + 10).code, janus::kUnauthorized);

    // Janus names the detached handle as sender; the session itself stays.
    admission.Observe({{"janus", "detached"}, {"session_id", kSession}, {"sender", kHandle}});
    json refreshed = message({{"request", "configure"}});
    // A fresh token for the same room replaces the expired one. Without it the refusal would be
    // kUnauthorized and would say nothing about the handle.
    refreshed["token"] = "room-7";
    EXPECT_EQ(check(refreshed, kNow + 10).code, janus::kHandleNotFound);

    // A failed attach leaves no handle behind.
    ASSERT_EQ(check({{"janus", "attach"},
                     {"transaction", "t2"},
                     {"session_id", kSession},
                     {"plugin", "janus.plugin.videoroom"}})
                  .kind,
              Kind::forward);
    admission.Observe({{"janus", "error"}, {"transaction", "t2"}, {"error", {{"code", 490}}}});
    // The error reply has no data.id. Asking for handle 0 makes sure that the absent id was not
    // stored as a zero handle.
    EXPECT_EQ(check(message({{"request", "publish"}}, 0)).code, janus::kHandleNotFound);
}

TEST(AdmissionRateTest, AFloodFromOneSocketIsRefusedThenAllowedAgainLater) {
    // With these settings, 20 requests at a single instant pass, which matches the second figure.
    janus::Admission admission(fakeTokens(), janus::AdmissionOptions{.rate = {10, 20}});
    const auto start = janus::Admission::Clock::now();
    int forwarded = 0, throttled = 0;
    for (int i = 0; i < 200; ++i) {
        json create = {
            {"janus", "create"}, {"transaction", "f" + std::to_string(i)}, {"token", "room-7"}};
        // Each of the 200 creates is checked at the same start time, so nothing is regained during
        // the loop however slowly it runs.
        const Verdict v = admission.Check(create, start, kNow);
        if (v.kind == Kind::forward)
            ++forwarded;
        else if (v.code == janus::kTooManyRequests)
            ++throttled;
    }
    EXPECT_EQ(forwarded, 20);
    // 20 + 180 = 200, so no request was refused for another reason.
    EXPECT_EQ(throttled, 180);
    json later = {{"janus", "create"}, {"transaction", "later"}, {"token", "room-7"}};
    // The second is added to the time passed in, not slept through.
    EXPECT_EQ(admission.Check(later, start + std::chrono::seconds(1), kNow).kind, Kind::forward);
}

// Both sides are parsed before comparing, so key order and spacing do not matter. With an empty
// transaction and no session id, those two keys must be absent from the reply, not present with
// blank values.
TEST(ApiErrorTest, RepliesInJanusForm) {
    const json reply =
        json::parse(janus::ErrorReply("tx-1", 55, janus::kHandleNotFound, "No such handle"));
    EXPECT_EQ(reply, json::parse(R"({"janus":"error","transaction":"tx-1","session_id":55,
                                    "error":{"code":459,"reason":"No such handle"}})"));
    EXPECT_EQ(json::parse(janus::ErrorReply("", std::nullopt, 454, "JSON error")),
              json::parse(R"({"janus":"error","error":{"code":454,"reason":"JSON error"}})"));
}

}  // namespace
