// Which members of a VideoRoom request body a browser may send: what the
// front end and janus.js send passes, anything that records, names files,
// carries secrets or overrides the room's own settings is named as refused.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/janus/BrowserFields.hpp"

namespace {

using nlohmann::json;

// Hands request bodies to janus::refusedMember and compares its answer: the member it refuses, or
// nullopt when the body may pass. What is allowed depends on the request and, for a join, on its
// ptype: "streams" passes for a subscriber and is refused for a publisher. Lists are checked entry
// by entry, and a body unusable as a whole is answered with "request".
struct BodyRow {
    const char* what;
    json body;
    // Top-level members appear by plain name, list entries with an index counted from zero. In the
    // hidden-member row, entry 0 holds only a mid and entry 1 adds record, which gives
    // "streams[1].record"; an entry that is no object is named itself, as "streams[0]".
    std::optional<std::string> refused;  // nullopt: every member allowed
};

// When a body breaks several rules, only one member is reported. nlohmann::json keeps object keys
// sorted, so a body written as request, record, filename is walked as filename, record, request
// and answers "filename". A new row with two bad members must expect the one that sorts first.
TEST(BrowserFieldsTest, AllowsWhatParticipantsSetForThemselvesOnly) {
    // Lists are spelled with json::array because nlohmann reads a braced list made up only of
    // pairs that start with a string as an object.
    const std::vector<BodyRow> rows = {
        // What web/room/media.js and the media test page send.
        {"publisher join",
         {{"request", "join"}, {"ptype", "publisher"}, {"room", "7"}, {"display", "Ann"}},
         std::nullopt},
        {"subscriber join",
         {{"request", "join"},
          {"ptype", "subscriber"},
          {"room", "7"},
          {"streams", json::array({{{"feed", "p1"}}})}},
         std::nullopt},
        {"start with the room", {{"request", "start"}, {"room", "7"}}, std::nullopt},
        {"configure own media",
         {{"request", "configure"}, {"audio", true}, {"video", false}, {"bitrate", 500000}},
         std::nullopt},
        {"subscriber configure of one stream",
         {{"request", "configure"},
          {"streams", json::array({{{"mid", "1"}, {"substream", 0}, {"send", true}}})}},
         std::nullopt},
        {"publish with codecs", {{"request", "publish"}, {"videocodec", "vp8"}}, std::nullopt},
        {"update",
         {{"request", "update"},
          {"subscribe", json::array({{{"feed", "p2"}}})},
          {"unsubscribe", json::array({{{"feed", "p1"}, {"mid", "0"}}})}},
         std::nullopt},
        {"leave", {{"request", "leave"}}, std::nullopt},
        {"joinandconfigure",
         {{"request", "joinandconfigure"}, {"ptype", "publisher"}, {"room", "7"}, {"audio", true}},
         std::nullopt},

        // Recording where the browser chooses, and every other owner's member.
        {"configure that records",
         {{"request", "configure"}, {"record", true}, {"filename", "/root/x"}},
         "filename"},  // members are judged in name order
        {"configure naming a file only",
         {{"request", "configure"}, {"filename", "/etc/x"}},
         "filename"},
        {"publish that records", {{"request", "publish"}, {"record", true}}, "record"},
        {"joinandconfigure that records",
         {{"request", "joinandconfigure"}, {"ptype", "publisher"}, {"room", "7"}, {"record", true}},
         "record"},
        {"a secret", {{"request", "configure"}, {"secret", "guess"}}, "secret"},
        {"an admin key", {{"request", "leave"}, {"admin_key", "guess"}}, "admin_key"},
        {"a chosen participant id",
         {{"request", "join"}, {"ptype", "publisher"}, {"room", "7"}, {"id", "someone"}},
         "id"},
        {"a room pin",
         {{"request", "join"}, {"ptype", "publisher"}, {"room", "7"}, {"pin", "1"}},
         "pin"},
        {"an ACL token",
         {{"request", "join"}, {"ptype", "subscriber"}, {"room", "7"}, {"token", "t"}},
         "token"},
        {"the room's audio threshold",
         {{"request", "configure"}, {"audio_level_average", 1}},
         "audio_level_average"},
        {"subscriber members on a publisher join",
         {{"request", "join"}, {"ptype", "publisher"}, {"room", "7"}, {"streams", json::array()}},
         "streams"},
        {"a member hidden in a stream",
         {{"request", "configure"},
          {"streams", json::array({{{"mid", "0"}}, {{"mid", "1"}, {"record", true}}})}},
         "streams[1].record"},
        {"streams that are not a list", {{"request", "switch"}, {"streams", "all"}}, "streams"},
        {"a stream that is not an object",
         {{"request", "subscribe"}, {"streams", json::array({"p1"})}},
         "streams[0]"},
        {"start carrying more", {{"request", "start"}, {"filename", "x"}}, "filename"},
        {"join as neither kind", {{"request", "join"}, {"room", "7"}}, "ptype"},
        {"an administrative request",
         {{"request", "enable_recording"}, {"record", true}},
         "request"},
        {"body not an object", json::array({"join"}), "request"},
    };
    // nullopt equals only nullopt, so an allowed row fails as soon as a member is named, and a
    // refused row fails if the wrong one is. EXPECT lets the loop finish and report each mismatch
    // by its label.
    for (const auto& row : rows) EXPECT_EQ(janus::refusedMember(row.body), row.refused) << row.what;
}

}  // namespace
