// Which requests under "/wstream/" and "/srsapi/" the front door passes on to
// the desktop streaming service: a viewer's reads and playback offers, never
// the room calls or the streaming server's own API.
#include <gtest/gtest.h>

#include "pkg/desktopStream/ViewerPaths.hpp"

namespace {

using boost::beast::http::verb;

TEST(ViewerPaths, OnlyWhatAViewerFetchesPasses) {
    struct Case {
        verb method;
        const char* path;  // decoded and cleaned, as the wrapper judges it
        bool passes;
    };
    const Case cases[] = {
        {verb::get, "/wstream/", true},  // the viewer page, "?room=" aside
        {verb::head, "/wstream/", true},
        {verb::get, "/wstream/player.js", true},
        {verb::get, "/wstream/live/31.flv", true},
        {verb::post, "/srsapi/rtc/v1/play/", true},
        {verb::post, "/srsapi/rtc/v1/whep/", true},

        {verb::post, "/wstream/create", false},
        {verb::post, "/wstream/deleteroom", false},
        {verb::get, "/wstream/create", false},
        {verb::get, "/wstream/deleteroom", false},
        {verb::get, "/wstream/create/", false},
        {verb::get, "/wstream/DeleteRoom", false},
        {verb::post, "/wstream/", false},
        {verb::put, "/wstream/player.js", false},
        {verb::delete_, "/wstream/", false},
        {verb::get, "/srsapi/api/v1/streams/", false},
        {verb::delete_, "/srsapi/api/v1/clients/123", false},
        {verb::post, "/srsapi/api/v1/raw", false},
        {verb::get, "/srsapi/rtc/v1/play/", false},
        {verb::post, "/srsapi/rtc/v1/publish/", false},
        {verb::post, "/srsapi/rtc/v1/whip/", false},
        {verb::post, "/srsapi/rtc/v1/play", false},
        {verb::post, "/srsapi/rtc/v1/play/extra", false},
        {verb::post, "/srsapi/", false},
        {verb::get, "/record/x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(desktopStream::viewerMayFetch(c.method, c.path), c.passes)
            << boost::beast::http::to_string(c.method) << " " << c.path;
}

}  // namespace
