/*
 * Drives the file server over real loopback connections against a temporary directory tree. The
 * suite builds the tree once, with links that stay inside the served roots and links that leave
 * them, and mounts it three ways: a GET-only front with gzip, an upload area with CORS and a
 * hidden folder, and a handler that serves one file for a whole prefix. The tests share the tree,
 * the server and the gzip cache, so a test that adds files or counts compressions has to allow for
 * what the others did.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "TestClient.hpp"
#include "lib/http/FileServer.hpp"
#include "pkg/webserver/Cors.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_http;

// Unpacks a whole gzip body in one call. A body that is damaged, cut short or larger than the
// output buffer does not reach Z_STREAM_END and yields the marker text, so that a comparison fails
// visibly.
std::string gunzip(const std::string& data) {
    z_stream stream{};
    // 15 is the largest window and adding 16 makes zlib expect a gzip header and trailer; with 15
    // alone it would expect the zlib format and refuse the data.
    inflateInit2(&stream, 15 + 16);
    // Holds 1 MiB, far above the roughly 50 KB of the largest file unpacked here.
    std::string out(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int status = inflate(&stream, Z_FINISH);
    // Cuts the buffer down to the bytes really written; otherwise the result would carry a long
    // tail of NULs.
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return status == Z_STREAM_END ? out : "<not gzip>";
}

// Creates the parent folders and replaces an existing file. The temporary stream closes at the end
// of the statement, so the content can be read by the server once this returns.
void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Sets access and modification time to a whole second, the precision of HTTP dates. Call it after
// writeFile, since writing sets the time to now again.
void setMtime(const fs::path& path, time_t seconds) {
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimes(path.c_str(), times);
}

// Owns the tree and the server for the whole suite. The setup is static and runs once before the
// first test, which is why the members are static too.
class FileServerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The process id keeps test processes that run at the same time out of each other's tree.
        root_ = fs::temp_directory_path() / ("convoke-files-" + std::to_string(::getpid()));
        // Clears what an aborted run with the same process id may have left; create_symlink would
        // fail on a link that already exists.
        fs::remove_all(root_);
        dist_ = root_ / "dist";
        // The string is static and outlives the suite, so a repeated run in the same process would
        // otherwise append a second copy.
        script_.clear();
        // Makes about 50 KB of repetitive text, 22 characters plus the number on each line, which
        // compresses well enough for the size check in the gzip test.
        for (int i = 0; i < 2000; ++i)
            script_ += "console.log('line " + std::to_string(i) + "');\n";
        writeFile(dist_ / "index.html", "<html>front</html>");
        writeFile(dist_ / "app.js", script_);
        // Neither this file nor the next has an extension, so their types must come from their
        // content.
        writeFile(dist_ / "data", std::string("\x01\x02\x03binary", 9));
        writeFile(dist_ / "notes", "just text\n");
        writeFile(dist_ / "sub" / "a.txt", "a");
        // The name holds characters that need escaping both in a link and in HTML text.
        writeFile(dist_ / "sub" / "we<ird>.txt", "w");
        fs::create_directories(dist_ / "sub" / "child");
        writeFile(dist_ / "site" / "index.html", "<html>site</html>");
        // Lies next to the front's root, not in it. Its text shares the word "secret" with the log
        // file below, so one search of a body detects a leak of either.
        writeFile(root_ / "outside.txt", "outside secret");
        // The links are absolute here, one leading out of the root and one staying in it.
        fs::create_symlink(root_ / "outside.txt", dist_ / "escape");
        fs::create_symlink(dist_ / "app.js", dist_ / "inside-link");
        // Relative links, the kind a lookup confined to the root resolves itself.
        fs::create_symlink("../outside.txt", dist_ / "relative-escape");
        fs::create_symlink("../../outside.txt", dist_ / "sub" / "deep-escape");
        fs::create_symlink("../app.js", dist_ / "sub" / "relative-inside");
        fs::create_symlink("..", dist_ / "parent-dir");
        fs::create_symlink("site", dist_ / "site-link");
        fs::create_symlink(dist_ / "site", dist_ / "absolute-site-link");
        // A link to itself, which can never be resolved.
        fs::create_symlink("loop", dist_ / "loop");
        writeFile(root_ / "up" / "a.txt", "uploaded");
        writeFile(root_ / "up" / "logger" / "file-01.log", "join key secret");
        // Links elsewhere under "up" that lead to the logs, or out of "up".
        fs::create_directories(root_ / "up" / "meet1");
        fs::create_symlink("../logger", root_ / "up" / "meet1" / "logs");
        fs::create_symlink("../logger/file-01.log", root_ / "up" / "meet1" / "today.log");
        fs::create_symlink(root_ / "up" / "logger", root_ / "up" / "absolute-logs");
        fs::create_symlink("../../outside.txt", root_ / "up" / "meet1" / "outside");
        fs::create_symlink("../a.txt", root_ / "up" / "meet1" / "fine");
        fs::create_directories(root_ / "up" / "site");
        // The index page of this folder is a link into the hidden logs, so asking for the folder
        // must not reveal them either.
        fs::create_symlink("../logger/file-01.log", root_ / "up" / "site" / "index.html");
        writeFile(root_ / "up" / "pdf" / "2" / "abc.pdf", "%PDF meeting file");
        writeFile(root_ / "up" / "pdf" / "2" / "abc" / "1.png", "page one");
        writeFile(root_ / "up" / "page" / "index.html", "<html>uploaded page</html>");
        // A fixed time lets the conditional tests compare against literal dates.
        setMtime(dist_ / "app.js", 1445412480);  // Wed, 21 Oct 2015 07:28:00 GMT

        // The test keeps its own reference to the cache in order to read the compression counter
        // while the server uses it.
        cache_ = std::make_shared<http::GzipCache>(1 << 20, 1 << 20);
        auto router = std::make_shared<http::Router>();
        http::FileServerOptions front;
        front.root = dist_;
        // Refuses methods other than GET with 405, HEAD included. The upload server leaves this
        // unset and answers a POST with the file.
        front.getOnly = true;
        front.gzipCache = cache_;
        router->handle("/", std::make_shared<http::FileServer>(front));
        http::FileServerOptions up;
        up.root = root_ / "up";
        // Removed from the request path before the lookup, so "/upload/a.txt" is "a.txt" under the
        // root; the hidden path is likewise given relative to the root.
        up.stripPrefix = "/upload";
        up.hidden = {"/logger"};
        // Turns off listings and index pages, so a request for a folder ends in 404.
        up.directories = false;
        // The CORS wrapper sits outside the file server and thus adds its headers to the 404
        // answers as well.
        router->handle("/upload/", webserver::WithCORS(std::make_shared<http::FileServer>(up)));
        router->handle("/room/", http::makeSingleFileHandler(dist_ / "index.html"));
        server_ = new LoopbackServer(router);
    }
    static void TearDownTestSuite() {
        // The server goes first, while the files it serves still exist.
        delete server_;
        cache_.reset();
        fs::remove_all(root_);
    }
    static unsigned short port() { return server_->port(); }

    // Shared by the tests of the suite. One test adds cache.css to the front's root; otherwise the
    // tree stays as the setup made it.
    static inline fs::path root_;
    static inline fs::path dist_;
    static inline std::string script_;
    static inline std::shared_ptr<http::GzipCache> cache_;
    static inline LoopbackServer* server_ = nullptr;
};

TEST_F(FileServerTest, StatusesRedirectsAndBodies) {
    struct Case {
        bhttp::verb method;
        const char* target;
        unsigned status;
        const char* location;  // "" = not checked
        const char* body;      // nullptr = not checked
    };
    // Redirects are relative: an index page goes to its folder and keeps the query, a folder
    // without a final slash gains one, and a file with one loses it. A link is judged by where the
    // whole path ends, so parent-dir, which leads out of the root, gives 404 for outside.txt but
    // 200 when the path comes back through dist. Paths that climb out, plain or percent-encoded,
    // give 404, while an escape that is not hex gives 400.
    const Case cases[] = {
        {bhttp::verb::get, "/", 200, "", "<html>front</html>"},
        {bhttp::verb::get, "/index.html", 301, "./", nullptr},
        {bhttp::verb::get, "/site/index.html?x=1", 301, "./?x=1", nullptr},
        {bhttp::verb::get, "/sub", 301, "sub/", nullptr},
        {bhttp::verb::get, "/app.js/", 301, "../app.js", nullptr},
        {bhttp::verb::get, "/site/", 200, "", "<html>site</html>"},
        {bhttp::verb::get, "/missing", 404, "", "404 Not Found"},
        {bhttp::verb::get, "/sub/missing/deeper", 404, "", "404 Not Found"},
        {bhttp::verb::post, "/", 405, "", "405 Method Not Allowed\n\nmethod should be GET"},
        {bhttp::verb::post, "/app.js", 405, "", "405 Method Not Allowed\n\nmethod should be GET"},
        {bhttp::verb::head, "/app.js", 405, "", nullptr},
        {bhttp::verb::get, "/escape", 404, "", "404 Not Found"},
        {bhttp::verb::get, "/relative-escape", 404, "", "404 Not Found"},
        {bhttp::verb::get, "/sub/deep-escape", 404, "", "404 Not Found"},
        {bhttp::verb::get, "/parent-dir/outside.txt", 404, "", "404 Not Found"},
        {bhttp::verb::get, "/parent-dir/dist/notes", 200, "", "just text\n"},  // ends inside
        {bhttp::verb::get, "/loop", 404, "", "404 Not Found"},
        {bhttp::verb::get, "/notes/child", 404, "", "404 Not Found"},
        {bhttp::verb::get, "/sub/relative-inside", 200, "", nullptr},
        {bhttp::verb::get, "/site-link/", 200, "", "<html>site</html>"},
        {bhttp::verb::get, "/absolute-site-link/", 200, "", "<html>site</html>"},
        {bhttp::verb::get, "/site-link/index.html", 301, "./", nullptr},
        {bhttp::verb::get, "/../outside.txt", 404, "", "404 Not Found"},
        {bhttp::verb::get, "/%2e%2e/outside.txt", 404, "", "404 Not Found"},
        {bhttp::verb::get, "/..%2Foutside.txt", 404, "", "404 Not Found"},
        {bhttp::verb::get, "/notes%00.txt", 404, "", "404 Not Found"},
        {bhttp::verb::get, "/bad%zz", 400, "", nullptr},
        {bhttp::verb::get, "/room/abc/def", 200, "", "<html>front</html>"},
    };
    for (const auto& c : cases) {
        auto response = fetch(port(), Request{c.method, c.target, {}, {}});
        EXPECT_EQ(response.result_int(), c.status) << c.target;
        // An empty string means that the location is not checked, so a redirect the row does not
        // mention shows up through the status alone.
        if (*c.location) {
            EXPECT_EQ(header(response, "Location"), c.location) << c.target;
        }
        if (c.body) {
            EXPECT_EQ(response.body(), c.body) << c.target;
        }
    }
    // A 405 answer has to name the allowed methods, also when the refused request carries a body.
    auto notAllowed = fetch(port(), Request{bhttp::verb::post, "/", {}, "payload"});
    EXPECT_EQ(header(notAllowed, "Allow"), "GET");
}

TEST_F(FileServerTest, ContentTypeByExtensionOrSniffing) {
    EXPECT_EQ(header(get(port(), "/app.js"), "Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(header(get(port(), "/data"), "Content-Type"), "application/octet-stream");
    EXPECT_EQ(header(get(port(), "/notes"), "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(get(port(), "/inside-link").body(), script_);  // a link that stays inside is fine
}

TEST_F(FileServerTest, DirectoryListingEscapesNames) {
    auto listing = get(port(), "/sub/");
    EXPECT_EQ(listing.result_int(), 200);
    EXPECT_EQ(header(listing, "Content-Type"), "text/html; charset=utf-8");
    // Quotes around the name and its place in the href are compared literally, so a change to the
    // listing's markup breaks this test.
    EXPECT_NE(listing.body().find("<a href=\"a.txt\">a.txt</a>"), std::string::npos)
        << listing.body();
    // Folders are listed with a final slash, which spares the client the redirect that a bare
    // folder name causes.
    EXPECT_NE(listing.body().find("<a href=\"child/\">child/</a>"), std::string::npos);
    // The same name is percent-encoded in the href and entity-escaped in the visible text; a raw
    // "<ird>" would be read as a tag.
    EXPECT_NE(listing.body().find("<a href=\"we%3Cird%3E.txt\">we&lt;ird&gt;.txt</a>"),
              std::string::npos);
}

TEST_F(FileServerTest, GzipWithRangesOverTheCompressedBytes) {
    // The gzip coding must be found behind another one and with a quality value.
    auto full = get(port(), "/app.js", {{"Accept-Encoding", "br, gzip;q=0.8"}});
    ASSERT_EQ(full.result_int(), 200);
    EXPECT_EQ(header(full, "Content-Encoding"), "gzip");
    // Tells caches that the answer depends on the request's Accept-Encoding.
    EXPECT_EQ(header(full, "Vary"), "Accept-Encoding");
    EXPECT_EQ(gunzip(full.body()), script_);
    EXPECT_LT(full.body().size(), script_.size() / 4);
    EXPECT_EQ(header(full, "Content-Length"), std::to_string(full.body().size()));

    // The range is inclusive, so 10-29 is 20 bytes. They are cut from the compressed data, and the
    // total in Content-Range is the compressed length as well.
    auto part = get(port(), "/app.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=10-29"}});
    EXPECT_EQ(part.result_int(), 206);
    EXPECT_EQ(header(part, "Content-Encoding"), "gzip");
    EXPECT_EQ(header(part, "Content-Range"), "bytes 10-29/" + std::to_string(full.body().size()));
    EXPECT_EQ(part.body(), full.body().substr(10, 20));

    // A quality of 0 refuses the coding, although its name appears in the header.
    auto refused = get(port(), "/app.js", {{"Accept-Encoding", "gzip;q=0"}});
    EXPECT_EQ(header(refused, "Content-Encoding"), "<none>");
    EXPECT_EQ(refused.body(), script_);
    auto plain = get(port(), "/app.js");
    EXPECT_EQ(header(plain, "Content-Encoding"), "<none>");
    // Both forms share one URL, so equal tags would let a client take one for the other.
    EXPECT_NE(header(plain, "ETag"), header(full, "ETag"));
}

TEST_F(FileServerTest, PlainRangesSingleMultipleAndUnsatisfiable) {
    // A suffix range, which asks for the last 5 bytes.
    auto one = get(port(), "/app.js", {{"Range", "bytes=-5"}});
    EXPECT_EQ(one.result_int(), 206);
    EXPECT_EQ(one.body(), script_.substr(script_.size() - 5));
    EXPECT_EQ(header(one, "Accept-Ranges"), "bytes");

    auto many = get(port(), "/app.js", {{"Range", "bytes=0-3,8-9"}});
    EXPECT_EQ(many.result_int(), 206);
    std::string type = header(many, "Content-Type");
    ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
    // The server chooses the boundary, so the expected body is built from the one it announced.
    std::string boundary = type.substr(type.find('=') + 1);
    // Each part repeats the file's own type and its position in the full length. The line break
    // before a boundary belongs to the delimiter, not to the data, and the last boundary ends in
    // two more dashes.
    const std::string expected =
        "--" + boundary + "\r\nContent-Range: bytes 0-3/" + std::to_string(script_.size()) +
        "\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n" + script_.substr(0, 4) +
        "\r\n--" + boundary + "\r\nContent-Range: bytes 8-9/" + std::to_string(script_.size()) +
        "\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n" + script_.substr(8, 2) +
        "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(many.body(), expected);

    // The start lies past the end of the roughly 50 KB file. The answer gives the real length
    // after a star, so that the client can ask again.
    auto beyond = get(port(), "/app.js", {{"Range", "bytes=999999-"}});
    EXPECT_EQ(beyond.result_int(), 416);
    EXPECT_EQ(header(beyond, "Content-Range"), "bytes */" + std::to_string(script_.size()));
    // A unit other than bytes is answered with 416 too and is not ignored.
    EXPECT_EQ(get(port(), "/app.js", {{"Range", "lines=1-2"}}).result_int(), 416);
}

TEST_F(FileServerTest, ConditionalRequests) {
    auto first = get(port(), "/app.js");
    EXPECT_EQ(header(first, "Last-Modified"), "Wed, 21 Oct 2015 07:28:00 GMT");
    // The date equals the file's time, which counts as unmodified; one minute earlier, below,
    // brings the full content again.
    auto sinceSame =
        get(port(), "/app.js", {{"If-Modified-Since", "Wed, 21 Oct 2015 07:28:00 GMT"}});
    EXPECT_EQ(sinceSame.result_int(), 304);
    EXPECT_EQ(sinceSame.body(), "");
    EXPECT_EQ(get(port(), "/app.js", {{"If-Modified-Since", "Wed, 21 Oct 2015 07:27:00 GMT"}})
                  .result_int(),
              200);
    // The tag from the first answer is sent back unchanged, quotes included.
    EXPECT_EQ(get(port(), "/app.js", {{"If-None-Match", header(first, "ETag")}}).result_int(), 304);

    auto gz = get(port(), "/app.js", {{"Accept-Encoding", "gzip"}});
    // The compressed representation has its own tag: the plain one does not validate it.
    EXPECT_EQ(get(port(), "/app.js",
                  {{"Accept-Encoding", "gzip"}, {"If-None-Match", header(first, "ETag")}})
                  .result_int(),
              200);
    EXPECT_EQ(
        get(port(), "/app.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", header(gz, "ETag")}})
            .result_int(),
        304);
}

TEST_F(FileServerTest, UnchangedFilesAreCompressedOnceChangedFilesAgain) {
    writeFile(dist_ / "cache.css", std::string(5000, 'a'));
    setMtime(dist_ / "cache.css", 1600000000);
    // The counter also holds the compressions of other tests, so only its growth is compared.
    const auto before = cache_->compressions();
    // Three requests for an unchanged file must raise the counter by 1: the first compresses and
    // the next two are served from the cache.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(gunzip(get(port(), "/cache.css", {{"Accept-Encoding", "gzip"}}).body()),
                  std::string(5000, 'a'));
    EXPECT_EQ(cache_->compressions(), before + 1);

    writeFile(dist_ / "cache.css", std::string(6000, 'b'));
    // The new time is 100 seconds later than the old one, so the change does not depend on how
    // fast the test runs.
    setMtime(dist_ / "cache.css", 1600000100);
    EXPECT_EQ(gunzip(get(port(), "/cache.css", {{"Accept-Encoding", "gzip"}}).body()),
              std::string(6000, 'b'));
    EXPECT_EQ(cache_->compressions(), before + 2);
}

// Checks the open side of the upload route, its CORS headers and plain files, and then that no
// spelling of the log folder's path gets through.
TEST_F(FileServerTest, UploadsCarryCorsAndNeverServeTheLogs) {
    auto file = get(port(), "/upload/a.txt");
    EXPECT_EQ(file.result_int(), 200);
    EXPECT_EQ(file.body(), "uploaded");
    EXPECT_EQ(header(file, "Access-Control-Allow-Origin"), "*");
    // The value is compared exactly, including the blank before the last comma.
    EXPECT_EQ(header(file, "Access-Control-Allow-Methods"),
              "POST, GET, OPTIONS, PUT, DELETE , FETCH");
    EXPECT_EQ(header(file, "Access-Control-Allow-Headers"), "*");
    // The upload server is not limited to GET, so a POST to a file returns its content.
    EXPECT_EQ(fetch(port(), Request{bhttp::verb::post, "/upload/a.txt", {}, {}}).body(),
              "uploaded");

    // The spellings differ but lead to the same folder: "%6c" decodes to "l", and the others hide
    // it behind "..", a doubled slash or ".". A check on the raw request path would miss them.
    for (const char* target : {"/upload/logger", "/upload/logger/", "/upload/logger/file-01.log",
                               "/upload/%6cogger/file-01.log", "/upload/x/../logger/file-01.log",
                               "/upload//logger/file-01.log", "/upload/./logger/file-01.log"}) {
        auto blocked = get(port(), target);
        EXPECT_EQ(blocked.result_int(), 404) << target;
        EXPECT_EQ(blocked.body().find("secret"), std::string::npos) << target;
        // A blocked path looks like any missing file, headers included.
        EXPECT_EQ(header(blocked, "Access-Control-Allow-Origin"), "*") << target;
    }
}

TEST_F(FileServerTest, UploadFoldersAreNeverListedTheirFilesAreServedByFullPath) {
    struct Case {
        bhttp::verb method;
        const char* target;
        unsigned status;
        const char* body;  // nullptr = only checked to name no file of the folder
    };
    // A folder answers 404 in each spelling, also without its final slash, where a redirect would
    // confirm that it exists. The files inside it are still served to a client that knows the full
    // path.
    const Case cases[] = {
        {bhttp::verb::get, "/upload/", 404, "404 Not Found"},
        {bhttp::verb::get, "/upload/pdf", 404, "404 Not Found"},
        {bhttp::verb::get, "/upload/pdf/", 404, "404 Not Found"},
        {bhttp::verb::get, "/upload/pdf/2", 404, "404 Not Found"},
        {bhttp::verb::get, "/upload/pdf/2/", 404, "404 Not Found"},
        {bhttp::verb::get, "/upload/pdf/2/?sort=name", 404, "404 Not Found"},
        {bhttp::verb::get, "/upload/pdf//2//", 404, "404 Not Found"},
        {bhttp::verb::get, "/upload/pdf/./2/", 404, "404 Not Found"},
        {bhttp::verb::get, "/upload/pdf/2/abc/../", 404, "404 Not Found"},
        {bhttp::verb::get, "/upload/%70df/%32/", 404, "404 Not Found"},
        {bhttp::verb::get, "/upload/pdf/2/abc/", 404, "404 Not Found"},
        {bhttp::verb::head, "/upload/pdf/2/", 404, nullptr},
        {bhttp::verb::post, "/upload/pdf/2/", 404, "404 Not Found"},
        {bhttp::verb::get, "/upload/page/", 404, "404 Not Found"},  // index.html not used
        {bhttp::verb::get, "/upload/meet1/", 404, "404 Not Found"},
        {bhttp::verb::get, "/upload/pdf/2/abc.pdf", 200, "%PDF meeting file"},
        {bhttp::verb::get, "/upload/pdf/2/abc/1.png", 200, "page one"},
        {bhttp::verb::get, "/upload/page/index.html", 200, "<html>uploaded page</html>"},
        {bhttp::verb::get, "/upload/pdf/2/abc.pdf/", 301, nullptr},  // to ../abc.pdf
    };
    for (const auto& c : cases) {
        auto response = fetch(port(), Request{c.method, c.target, {}, {}});
        EXPECT_EQ(response.result_int(), c.status) << c.target;
        if (c.body) EXPECT_EQ(response.body(), c.body) << c.target;
        // Both strings are names inside the folder pdf/2. None of the served contents holds them,
        // so the check can run on the successes too, and on the redirect, whose body must not
        // repeat the file name.
        EXPECT_EQ(response.body().find("1.png"), std::string::npos) << c.target;
        EXPECT_EQ(response.body().find("abc"), std::string::npos) << c.target;
        EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "*") << c.target;
    }
}

// Hiding by the request path alone is not enough, because a link under another name can lead to
// the logs. What counts is the place where the link ends.
TEST_F(FileServerTest, UploadLinksAreJudgedByWhereTheyLead) {
    struct Case {
        const char* target;
        unsigned status;
    };
    const Case cases[] = {
        {"/upload/meet1/logs/file-01.log", 404},  // a folder link to the logs
        {"/upload/meet1/logs/", 404},
        {"/upload/meet1/logs", 404},
        {"/upload/meet1/today.log", 404},  // a file link into the logs
        {"/upload/absolute-logs/file-01.log", 404},
        {"/upload/site/", 404},  // a folder whose index page is a log
        {"/upload/site/index.html", 404},
        {"/upload/meet1/outside", 404},  // out of "up"
        {"/upload/meet1/fine", 200},     // a link that stays in "up" and out of the logs
    };
    for (const auto& c : cases) {
        auto response = get(port(), c.target);
        EXPECT_EQ(response.result_int(), c.status) << c.target;
        // Both the logs and the file outside the root contain this word, so the search covers
        // either leak, whatever the status was.
        EXPECT_EQ(response.body().find("secret"), std::string::npos) << c.target;
    }
}

}  // namespace
