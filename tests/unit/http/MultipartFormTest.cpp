/*
 * Reads multipart forms through a real loopback server and checks what stays on disk afterwards.
 * The fixture starts a server whose handler spills file parts into a directory made for the
 * running test, then reports the outcome in its reply. The tests post bodies built from the
 * helpers, compare the reply, and count the files left in that directory. Cleanup after a
 * successful form happens when the handler's coroutine ends, which can be later than the reply, so
 * those checks poll instead of looking once.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "TestClient.hpp"
#include "lib/http/MultipartForm.hpp"

namespace {

using namespace testing_http;
namespace fs = std::filesystem;

const std::string kFormBoundary = "form-boundary-7";

// The trailing line break belongs to the next delimiter, not to the content, so parts can be
// joined directly and closed with kFormClosing.
std::string formPart(const std::string& disposition, const std::string& content) {
    return "--" + kFormBoundary + "\r\nContent-Disposition: " + disposition + "\r\n\r\n" + content +
           "\r\n";
}
// Built from kFormBoundary, so it has to stay below it: globals of one source file are initialised
// in order of definition.
const std::string kFormClosing = "--" + kFormBoundary + "--\r\n";

// Binary mode keeps every byte as stored. A path that can't be opened gives an empty string, which
// then fails the comparison with the expected content.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A default-constructed iterator marks the end. Entries are counted without descending into
// subdirectories.
std::size_t filesIn(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// A server whose one route reads the form and answers with what it found:
// the code of a failure, or the values and each file's size and content.
// The first file is kept (released), the others are left to the form.
class FormServer : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name keep parallel runs apart. The directory is emptied before use,
        // because leftovers would spoil the file counts.
        spill = fs::temp_directory_path() /
                ("multipart-form-test-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(spill);
        fs::create_directories(spill);
        auto router = std::make_shared<http::Router>();
        router->handle(
            "/form",
            http::makeHandler([this](http::Exchange& exchange) -> boost::asio::awaitable<void> {
                // The test bodies are sized around these numbers: 8 parts, 100000 bytes for one
                // file, 120000 for the whole body.
                http::FormLimits limits;
                limits.parts.maxParts = 8;
                limits.maxFileBytes = 100000;
                limits.maxBodyBytes = 120000;
                auto form = co_await http::readMultipartForm(exchange, limits, spill);
                if (!form) {
                    // The failure goes out as "code:text", so a test can match the number before
                    // the colon without depending on the wording.
                    co_await exchange.respondText(
                        bhttp::status::bad_request,
                        std::to_string(static_cast<int>(form.error().code)) + ":" +
                            form.error().text);
                    co_return;
                }
                std::string seen = "meetid=" + form->value("meetid").value_or("-");
                if (const auto* file = form->file("file")) {
                    seen += " file=" + file->fileName + ":" + std::to_string(file->size);
                    // The test body reads the path from outside this handler, hence the lock. It
                    // is set before the reply is sent, so a client that has the reply finds it
                    // filled in.
                    std::lock_guard lock(mutex);
                    kept = file->path;
                    form->release(*file);
                }
                // The form is still alive during this wait. Its unreleased files go when the
                // coroutine ends, possibly after the client has read the answer.
                co_await exchange.respondText(bhttp::status::ok, seen);
            }));
        server = std::make_unique<LoopbackServer>(router);
    }
    void TearDown() override {
        // The server goes before the directory, since its handler writes there and uses the
        // fixture's members through the captured pointer.
        server.reset();
        fs::remove_all(spill);
    }

    // An empty type stands for a correct form header with kFormBoundary; the refusal cases pass
    // their own.
    Response post(const std::string& body, const std::string& type = "") {
        return fetch(
            server->port(),
            Request{bhttp::verb::post,
                    "/form",
                    {{"Content-Type",
                      type.empty() ? "multipart/form-data; boundary=" + kFormBoundary : type}},
                    body});
    }

    fs::path spill;
    std::mutex mutex;
    fs::path kept;
    std::unique_ptr<LoopbackServer> server;
};

TEST_F(FormServer, StreamsFilePartsToDiskAndKeepsTheReleasedOne) {
    std::string content;
    // Since 7 and 256 share no factor, the pattern runs through all 256 byte values before
    // repeating, so line breaks and zero bytes are covered too.
    for (int i = 0; i < 90000; ++i) content += static_cast<char>(i * 7 % 256);
    const auto reply =
        post(formPart("form-data; name=\"meetid\"", "17") +
             formPart("form-data; name=\"file\"; filename=\"deck.pdf\"", content) +
             formPart("form-data; name=\"file\"; filename=\"second.pdf\"", "left to the form") +
             kFormClosing);
    ASSERT_EQ(reply.result_int(), 200) << reply.body();
    // Two parts are named "file"; the lookup gives the first, deck.pdf, with its full 90000 bytes.
    EXPECT_EQ(reply.body(), "meetid=17 file=deck.pdf:90000");
    std::lock_guard lock(mutex);
    EXPECT_EQ(readFile(kept), content);
    // The second file goes with the form, once the handler is done; only the
    // released one is left.
    for (int i = 0; i < 100 && filesIn(spill) != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(filesIn(spill), 1u);
}

TEST_F(FormServer, RefusedBodiesLeaveNoSpillFilesBehind) {
    // Placed at the front of most bodies, so that a complete file has already arrived when the
    // refusal comes.
    const std::string file = formPart("form-data; name=\"file\"; filename=\"a.pdf\"", "%PDF-1.4");
    std::string tooMany;
    // Nine values plus the file in front make ten parts, over the limit of 8.
    for (int i = 0; i < 9; ++i) tooMany += formPart("form-data; name=\"v\"", "x");
    struct Case {
        const char* what;
        std::string body;
        std::string type;
        http::FormErrc code;
    };
    // The big file is one byte over the file limit while its body stays under 120000, so the file
    // limit alone is hit. The second case goes past the body limit with a plain value instead.
    const std::vector<Case> cases = {
        {"file over its limit",
         file +
             formPart("form-data; name=\"file\"; filename=\"big.pdf\"", std::string(100001, 'b')) +
             kFormClosing,
         "", http::FormErrc::tooLarge},
        {"body over its limit", file + formPart("form-data; name=\"v\"", std::string(130000, 'v')),
         "", http::FormErrc::tooLarge},
        {"no closing boundary", file, "", http::FormErrc::truncated},
        {"no boundary in the type", file + kFormClosing, "multipart/form-data",
         http::FormErrc::notMultipart},
        {"not a form at all", "meetid=1", "application/x-www-form-urlencoded",
         http::FormErrc::notMultipart},
        {"too many parts", file + tooMany + kFormClosing, "", http::FormErrc::tooManyParts},
    };
    for (const auto& c : cases) {
        const auto reply = post(c.body, c.type);
        EXPECT_EQ(reply.result_int(), 400) << c.what;
        EXPECT_TRUE(reply.body().starts_with(std::to_string(static_cast<int>(c.code)) + ":"))
            << c.what << ": " << reply.body();
        // No polling here: the refusal is sent after the form reader has returned, so the files
        // must be gone by the time the reply arrives.
        EXPECT_EQ(filesIn(spill), 0u) << c.what;
    }
}

TEST_F(FormServer, AClientThatStopsSendingLeavesNothing) {
    // The declared length is never reached: the connection closes mid-file.
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.connect({asio::ip::make_address("127.0.0.1"), server->port()});
    const std::string body =
        formPart("form-data; name=\"file\"; filename=\"cut.pdf\"", std::string(50000, 'c'));
    const std::string head =
        "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
        "boundary=" +
        kFormBoundary + "\r\nContent-Length: 90000\r\n\r\n";
    asio::write(socket, asio::buffer(head + body));
    // Closes the sending side alone, so the server sees the end of input about 40000 bytes early
    // while the reply can still be read.
    socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    std::string reply;
    boost::system::error_code ec;
    // Reads until the connection ends. The end of the stream is itself reported through the error
    // code, so the code is not checked.
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    // Whatever the reply (the peer may see the close first), nothing stays on disk.
    for (int i = 0; i < 100 && filesIn(spill) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(filesIn(spill), 0u);
}

}  // namespace
