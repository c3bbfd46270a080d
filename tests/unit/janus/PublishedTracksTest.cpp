// Which published tracks the engine is told to mute: the offer's sending
// m-lines, classified by kind (a video line described as "screen" is a
// screen), held against the seat's allowance once the engine configured them.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/janus/PublishedTracks.hpp"

namespace {

using janus::MediaAllowance;
using janus::TrackKind;
using nlohmann::json;

// Covers two steps: sendingTracks reads an SDP into a map from mid to track kind, and
// PublishedTracks keeps such tracks per handle and turns an allowance into mute and unmute orders.
// The calls build on each other: noteJoined supplies the publisher id, noteOffer the tracks,
// noteConfigured opens them to decisions, and reconcile returns the orders not yet given. All of
// that state lives in the PublishedTracks object, so each test starts from its own.
constexpr uint64_t kTrackSession = 11;
// Differs from the session id so that swapping the two would show in the checks on each order.
constexpr uint64_t kTrackHandle = 21;

// An offer of janus.js: audio mid 0, camera mid 1, then whatever `extra` adds.
std::string offer(const std::string& extra = "") {
    // extra lands after the camera's last line, so it has to begin with an m-line of its own or
    // its attributes would belong to the camera.
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
           "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendonly\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=sendonly\r\n" +
           extra;
}

// No descriptions are passed here, so each video line that sends counts as a camera. Some rows end
// lines with a bare newline and others with CRLF, and both must parse.
TEST(SendingTracks, KeepsOnlyLinesThatSend) {
    struct Case {
        const char* what;
        std::string sdp;
        std::map<std::string, TrackKind> expected;
    } cases[] = {
        {"audio and camera", offer(), {{"0", TrackKind::audio}, {"1", TrackKind::camera}}},
        {"sendrecv counts, no direction means sendrecv",
         "m=audio 9 X 0\na=mid:a\na=sendrecv\nm=video 9 X 0\na=mid:v\n",
         {{"a", TrackKind::audio}, {"v", TrackKind::camera}}},
        {"receive-only and inactive lines send nothing",
         "m=audio 9 X 0\na=mid:a\na=recvonly\nm=video 9 X 0\na=mid:v\na=inactive\n",
         {}},
        {"a rejected line (port 0) sends nothing", "m=video 0 X 0\na=mid:v\na=sendonly\n", {}},
        {"data channels and lines without a mid are not tracks",
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=mid:d\nm=audio 9 X 0\n",
         {}},
        {"not an SDP", "hello", {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(janus::sendingTracks(c.sdp), c.expected) << c.what;
}

// Keeps the order of the list, so comparisons check the sequence of the orders as well as their
// content.
std::vector<std::pair<std::string, bool>> mutes(const std::vector<janus::Moderation>& list) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& m : list) out.emplace_back(m.mid, m.mute);
    return out;
}

// A publisher of audio (mid 0), camera (mid 1) and, described as such, a screen (mid 2).
janus::PublishedTracks publisher() {
    janus::PublishedTracks tracks;
    tracks.noteJoined(kTrackHandle, "pub-1");
    // The word "screen" travels in the request body, not in the SDP; mid 2 ties it to the extra
    // video line added below.
    const json body = {{"request", "configure"},
                       {"descriptions", json::array({{{"mid", "2"}, {"description", "screen"}}})}};
    tracks.noteOffer(kTrackSession, kTrackHandle, body,
                     offer("m=video 9 X 96\r\na=mid:2\r\na=sendonly\r\n"));
    tracks.noteConfigured(kTrackHandle);
    return tracks;
}

TEST(PublishedTracks, EachKindFollowsItsOwnPermission) {
    using Mutes = std::vector<std::pair<std::string, bool>>;
    // In each expected pair, true means mute.
    struct Case {
        const char* what;
        MediaAllowance allowance;
        Mutes expected;
    } cases[] = {
        {"nothing allowed", {}, {{"0", true}, {"1", true}, {"2", true}}},
        {"audio only (a role-0 seat's default set)",
         {.audio = true},
         {{"0", false}, {"1", true}, {"2", true}}},
        {"camera only", {.video = true}, {{"0", true}, {"1", false}, {"2", true}}},
        {"screen only: the camera stays muted",
         {.screen = true},
         {{"0", true}, {"1", true}, {"2", false}}},
        {"everything", {true, true, true}, {{"0", false}, {"1", false}, {"2", false}}},
    };
    for (const auto& c : cases) {
        auto tracks = publisher();
        const auto sent = tracks.reconcile(c.allowance);
        EXPECT_EQ(mutes(sent), c.expected) << c.what;
        for (const auto& m : sent) {
            EXPECT_EQ(m.session, kTrackSession) << c.what;
            EXPECT_EQ(m.handle, kTrackHandle) << c.what;
            EXPECT_EQ(m.publisher, "pub-1") << c.what;
        }
        // The first call recorded its decisions, so the same allowance again yields no orders.
        EXPECT_TRUE(tracks.reconcile(c.allowance).empty()) << c.what << ": nothing to repeat";
    }
}

TEST(PublishedTracks, APermissionTakenAndGivenBackMutesAndUnmutesThatKindOnly) {
    auto tracks = publisher();
    // Leaves mids 0 and 1 unmuted and mid 2 muted; the calls below return only what differs from
    // that.
    tracks.reconcile(MediaAllowance{true, true, false});
    using Mutes = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(mutes(tracks.reconcile(MediaAllowance{false, true, false})), (Mutes{{"0", true}}));
    // Audio and screen change from denied to allowed, so mids 0 and 2 are unmuted; mid 1 was
    // already on and is not mentioned.
    EXPECT_EQ(mutes(tracks.reconcile(MediaAllowance{true, true, true})),
              (Mutes{{"0", false}, {"2", false}}));
    // Unknown for the moment: what was decided stays.
    EXPECT_TRUE(tracks.reconcile(std::nullopt).empty());
}

TEST(PublishedTracks, NothingIsDecidedBeforeTheEngineConfiguredTheOffer) {
    janus::PublishedTracks tracks;
    tracks.noteJoined(kTrackHandle, "pub-1");
    tracks.noteOffer(kTrackSession, kTrackHandle, json::object(), offer());
    EXPECT_TRUE(tracks.reconcile(MediaAllowance{}).empty()) << "the engine has no such mid yet";
    tracks.noteConfigured(kTrackHandle);
    // Both tracks of the plain offer, audio and camera, are now decided for the first time.
    EXPECT_EQ(tracks.reconcile(MediaAllowance{}).size(), 2u);
}

TEST(PublishedTracks, UndecidedTracksAreMutedWhileTheAllowanceIsUnknown) {
    auto tracks = publisher();
    EXPECT_EQ(tracks.reconcile(std::nullopt).size(), 3u);
    // A new publisher is needed, since the call above already decided the tracks of the first one.
    for (const auto& m : publisher().reconcile(std::nullopt)) EXPECT_TRUE(m.mute) << m.mid;
}

TEST(PublishedTracks, ARenegotiationDecidesEveryTrackAgain) {
    auto tracks = publisher();
    // Decides mid 0 unmuted and mids 1 and 2 muted.
    tracks.reconcile(MediaAllowance{.audio = true});
    // The browser drops the screen and calls its camera a screen: the camera
    // now needs the screen permission, and the engine hears every decision again.
    const json body = {{"request", "configure"},
                       {"descriptions", json::array({{{"mid", "1"}, {"description", "screen"}}})}};
    tracks.noteOffer(kTrackSession, kTrackHandle, body, offer());
    tracks.noteConfigured(kTrackHandle);
    using Mutes = std::vector<std::pair<std::string, bool>>;
    // Both results equal the earlier decisions, yet they are sent again because the new offer
    // reset them. Mid 1 stays muted although video is allowed, since it now counts as a screen,
    // and mid 2 is gone with its m-line.
    EXPECT_EQ(mutes(tracks.reconcile(MediaAllowance{.audio = true, .video = true})),
              (Mutes{{"0", false}, {"1", true}}));
}

TEST(PublishedTracks, ForgottenHandlesAndHandlesWithoutAPublisherIdAreNotModerated) {
    auto tracks = publisher();
    tracks.forget(kTrackHandle);
    EXPECT_TRUE(tracks.reconcile(MediaAllowance{}).empty());
    EXPECT_TRUE(tracks.empty());

    // Offered and configured but never joined, so there is no publisher id to put in an order.
    janus::PublishedTracks unjoined;
    unjoined.noteOffer(kTrackSession, kTrackHandle, json::object(), offer());
    unjoined.noteConfigured(kTrackHandle);
    EXPECT_TRUE(unjoined.reconcile(MediaAllowance{}).empty());
}

}  // namespace
