/*
 * Checks how request paths are matched to registered patterns. A pattern ending in a slash covers
 * everything below it, while one without matches that path alone, and the longest fitting pattern
 * wins. Most tests build a router whose handlers are named after their patterns, then compare the
 * pattern that match returns. A null handler means that nothing fitted.
 */
#include <gtest/gtest.h>

#include "lib/http/Router.hpp"

namespace {

// The front door's pattern set, each pattern answering with its own name.
http::Router frontDoor(bool withFileServer) {
    http::Router router;
    const char* patterns[] = {"/",
                              "/dash/",
                              "/room/",
                              "/user/",
                              "/planding",
                              "/upload/",
                              "/api",
                              "/api/upload",
                              "/wsroom",
                              "/connection/websocket2",
                              "/wopi/files/",
                              "/sfu/",
                              "/sfu",
                              "/rtc",
                              "/browser/",
                              "/cool/",
                              "/record/",
                              "/wstream/",
                              "/srsapi/"};
    // The root comes first in the list, yet longer patterns must still win, so the result can't
    // rest on the order of registration.
    for (const char* pattern : patterns)
        router.handle(pattern, http::makeTextHandler(boost::beast::http::status::ok, pattern));
    if (withFileServer)
        router.handle("/fs/srv1/",
                      http::makeTextHandler(boost::beast::http::status::ok, "/fs/srv1/"));
    return router;
}

TEST(Router, LongestPatternWinsAndSlashCatchesTheRest) {
    const http::Router router = frontDoor(false);
    struct Case {
        const char* path;
        const char* pattern;
    };
    // For "/sfu/rtc" both "/" and "/sfu/" fit, and the longer one is chosen. In
    // "/upload/x/../../api" the two steps up cancel "upload" and "x", leaving "/api".
    const Case cases[] = {
        {"/", "/"},
        {"/index.html", "/"},
        {"/api", "/api"},
        {"/api/", "/"},  // "/api" is exact: longer paths fall through
        {"/api/unknown", "/"},
        {"/api/upload", "/api/upload"},
        {"/api/upload/x", "/"},
        {"/sfu", "/sfu"},
        {"/sfu/", "/sfu/"},
        {"/sfu/rtc", "/sfu/"},
        {"/rtc", "/rtc"},
        {"/rtc/validate", "/"},  // not a media-server route
        {"/room/42", "/room/"},
        {"/room", "/"},  // no redirect to "/room/"
        {"/wopi/files/7/contents", "/wopi/files/"},
        {"/fs/srv1/a", "/"},              // the file-server proxy is off
        {"/upload/x/../../api", "/api"},  // routed on the cleaned path
        {"/planding", "/planding"},
        {"/planding/", "/"},
        {"/wsroom", "/wsroom"},
    };
    for (const auto& c : cases) {
        auto match = router.match(c.path);
        ASSERT_NE(match.handler, nullptr) << c.path;
        EXPECT_EQ(match.pattern, c.pattern) << c.path;
    }
}

TEST(Router, FileServerRouteExistsOnlyWhenRegistered) {
    // The temporary router lives until the comparison is complete, so its match can be read here.
    EXPECT_EQ(frontDoor(true).match("/fs/srv1/a").pattern, "/fs/srv1/");
    EXPECT_EQ(frontDoor(true).match("/fs/srv2/a").pattern, "/");
}

TEST(Router, NothingMatchesWithoutARootPattern) {
    http::Router router;
    router.handle("/a/", http::makeTextHandler(boost::beast::http::status::ok, "a"));
    // With no root pattern registered there is no fallback, so callers have to handle a null
    // handler.
    EXPECT_EQ(router.match("/b").handler, nullptr);
    EXPECT_EQ(router.match("/a/b/c").pattern, "/a/");
    // A pattern must start with a slash; anything else is refused when it is registered, not when
    // a request comes.
    EXPECT_THROW(
        router.handle("relative", http::makeTextHandler(boost::beast::http::status::ok, "")),
        std::invalid_argument);
}

TEST(Router, LaterRegistrationReplacesAPattern) {
    http::Router router;
    auto first = http::makeTextHandler(boost::beast::http::status::ok, "1");
    auto second = http::makeTextHandler(boost::beast::http::status::ok, "2");
    router.handle("/wsroom", first);
    router.handle("/wsroom", second);
    // Compares the handler's address, because the pattern text is the same for both registrations
    // and wouldn't tell them apart.
    EXPECT_EQ(router.match("/wsroom").handler, second.get());
}

}  // namespace
