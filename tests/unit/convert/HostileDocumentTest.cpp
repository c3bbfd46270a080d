// Documents made to hurt the server, run through the real office suite and
// renderer in their sandbox: what they point at stays out of reach, and what
// they ask for in pages and pixels is bounded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/process/CapturedRun.hpp"
#include "pkg/Config/Config.hpp"
#include "pkg/convert/ImageSize.hpp"
#include "pkg/convert/OfficeToPdf.hpp"
#include "pkg/convert/PdfPageCount.hpp"
#include "pkg/convert/PdfToImg.hpp"
#include "pkg/convert/Sandbox.hpp"
#include "pkg/convert/Tools.hpp"
#include "tests/unit/convert/TestFolder.hpp"

namespace {

namespace fs = std::filesystem;

using converttest::fixture;
using converttest::TempDir;

// A PDF of `count` empty pages of `width` x `height` points, with an exact
// cross-reference table so that no repair hides what it asks for.
std::string emptyPagesPdf(int count, int width, int height) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
    std::string kids;
    for (int i = 0; i < count; ++i) kids += std::to_string(3 + i) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) +
                      " >>");
    const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " +
                             std::to_string(width) + " " + std::to_string(height) + "] >>";
    for (int i = 0; i < count; ++i) objects.push_back(page);
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// A loopback port that counts who connects.
class Listener {
  public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 16);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    unsigned short port() const { return port_; }
    int connections() {
        int count = 0;
        for (int fd; (fd = ::accept(fd_, nullptr, nullptr)) >= 0; ++count) ::close(fd);
        return count;
    }

  private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

class HostileDocument : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!convert::sandboxInstalled()) GTEST_SKIP() << "bubblewrap is not installed";
        saved_ = Config::Settings();
        auto& settings = Config::Settings();
        settings.OsPlatform = "linux";
        settings.UploadFile.ConvertTimeout = 120;
    }
    void TearDown() override {
        if (convert::sandboxInstalled()) Config::Settings() = saved_;
    }
    static Config::UploadFileModel& settings() { return Config::Settings().UploadFile; }

  private:
    Config::ConfigModel saved_;
};

// The pictures a PDF holds, as the renderer lists them ("Images (1):" and a line each).
std::string imagesOf(const std::string& pdf) {
    auto info = process::runCaptured("mutool", {"info", "-I", pdf}, {.searchPath = true});
    return info ? info->output : info.error();
}

TEST_F(HostileDocument, TheSandboxHasNoNetworkAndOnlyTheFilesOfItsJob) {
    TempDir job, elsewhere;
    const std::string input = job.write("in.txt", "job input");
    const std::string secret = elsewhere.write("secret.txt", "secret marker");
    const std::string output = job.dir() + "out";
    fs::create_directories(output);
    Listener listener;
    // Each probe prints what it could reach; the office suite and the
    // renderer get no more than this.
    const std::string probe =
        "cat " + input + "; cat " + secret + "; head -c 5 /etc/passwd; echo written > " + output +
        "/result; echo touched > " + input + "; echo hello > /dev/tcp/127.0.0.1/" +
        std::to_string(listener.port()) + " && echo connected; true";
    auto run = convert::runTool("bash", {"-c", probe},
                                convert::SandboxView{.readOnly = {input}, .writable = {output}});
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->ok()) << run->output;
    EXPECT_NE(run->output.find("job input"), std::string::npos) << run->output;
    for (const char* unreachable : {"secret marker", "root:", "connected"})
        EXPECT_EQ(run->output.find(unreachable), std::string::npos) << unreachable << run->output;
    EXPECT_EQ(listener.connections(), 0);
    std::ifstream result(output + "/result");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(result), {}), "written\n");
    std::ifstream unchanged(input);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(unchanged), {}), "job input");
}

TEST_F(HostileDocument, LinkedPicturesReachNeitherTheNetworkNorTheMachinesFiles) {
    TempDir secrets;
    fs::copy_file(fixture("wide.png"), secrets.dir() + "marker.png");
    const std::string local = "file://" + secrets.dir() + "marker.png";
    Listener listener;
    const std::string remote = "http://127.0.0.1:" + std::to_string(listener.port()) + "/pixel.png";
    const std::string html = "<html><body><p>Linked pictures</p><img src=\"" + remote +
                             "\"><img src=\"" + local + "\"></body></html>";
    // A flat OpenDocument text, which the suite takes under ".xml".
    auto frame = [](const std::string& href) {
        return "<text:p><draw:frame svg:width=\"4cm\" svg:height=\"3cm\" "
               "text:anchor-type=\"as-char\"><draw:image xlink:href=\"" +
               href +
               "\" xlink:type=\"simple\" xlink:show=\"embed\" "
               "xlink:actuate=\"onLoad\"/></draw:frame></text:p>";
    };
    const std::string odf =
        R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:xlink="http://www.w3.org/1999/xlink" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text"><office:body><office:text><text:p>Linked pictures</text:p>)" +
        frame(remote) + frame(local) + "</office:text></office:body></office:document>";

    for (const auto& [ext, content] : {std::pair{std::string(".html"), html}, {".xml", odf}}) {
        TempDir job;
        job.write("doc" + ext, content);
        auto converted = convert::officeToPdfConvert(job.dir(), "doc", ext);
        ASSERT_TRUE(converted) << ext << ": " << converted.error();
        EXPECT_EQ(job.names(), (std::set<std::string>{"doc" + ext, "doc.pdf"})) << ext;
        EXPECT_EQ(listener.connections(), 0) << ext;
        EXPECT_EQ(imagesOf(job.dir() + "doc.pdf").find("Images ("), std::string::npos)
            << ext << ": " << imagesOf(job.dir() + "doc.pdf");
    }
}

TEST_F(HostileDocument, APageImageNeverTakesMorePixelsThanTheLimit) {
    settings().ConvertMaxPagePixels = 1'000'000;
    struct Case {
        int width, height;  // points
        uint32_t pixelsWide, pixelsHigh;
    };
    const std::vector<Case> cases = {
        {500, 500, 667, 667},        // fits: 96 dots per inch, as ever
        {595, 842, 707, 1000},       // A4 fits the pixels but not the square
        {14400, 14400, 1000, 1000},  // 19200 pixels square at 96 dpi
        {14400, 200, 1000, 14},      // a strip
    };
    for (const auto& c : cases) {
        TempDir job;
        const std::string pdf = job.write("big.pdf", emptyPagesPdf(1, c.width, c.height));
        ASSERT_TRUE(convert::PdfToImg(pdf, job.dir() + "big/", ".pdf")) << c.width;
        const auto size = convert::pngSize(job.dir() + "big/1.png");
        ASSERT_TRUE(size) << c.width;
        EXPECT_EQ(size->width, c.pixelsWide) << c.width << "x" << c.height;
        EXPECT_EQ(size->height, c.pixelsHigh) << c.width << "x" << c.height;
        EXPECT_LE(uint64_t{size->width} * size->height, 1'000'000u);
    }
}

TEST_F(HostileDocument, PagesAreCountedBeforeAndBoundedWhileRendering) {
    TempDir job;
    const std::string many = job.write("many.pdf", emptyPagesPdf(600, 100, 100));
    const std::string three = fixture("three-pages.pdf").string();
    const std::string junk = job.write("junk.pdf", "<html>not a pdf</html>");
    EXPECT_EQ(convert::pdfPageCount(many), 600);
    EXPECT_EQ(convert::pdfPageCount(three), 3);
    EXPECT_FALSE(convert::pdfPageCount(junk));

    settings().ConvertMaxPages = 50;
    const auto refused = convert::checkPageCount(many);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("600 pages, more than the 50 allowed"), std::string::npos)
        << refused.error();
    EXPECT_TRUE(convert::checkPageCount(three));
    // Uncounted, it is left to the renderer, which fails on its own.
    EXPECT_TRUE(convert::checkPageCount(junk));
    settings().ConvertMaxPages = 600;
    EXPECT_TRUE(convert::checkPageCount(many));

    // Whatever the count said, no more pages than the limit are drawn.
    settings().ConvertMaxPages = 5;
    ASSERT_TRUE(convert::PdfToImg(many, job.dir() + "many/", ".pdf"));
    EXPECT_EQ(std::distance(fs::directory_iterator(job.dir() + "many/"), fs::directory_iterator()),
              5);
}

TEST_F(HostileDocument, AFailedOrStoppedRenderingLeavesNoPages) {
    TempDir job;
    const std::string junk = job.write("junk.pdf", "<html>not a pdf</html>");
    EXPECT_FALSE(convert::PdfToImg(junk, job.dir() + "junk/", ".pdf"));
    EXPECT_FALSE(fs::exists(job.dir() + "junk"));

    // Far more than the time allows: stopped with pages already written.
    settings().ConvertTimeout = 2;
    settings().ConvertMaxPagePixels = 4'000'000;
    const std::string slow = job.write("slow.pdf", emptyPagesPdf(400, 14400, 14400));
    EXPECT_FALSE(convert::PdfToImg(slow, job.dir() + "slow/", ".pdf"));
    EXPECT_FALSE(fs::exists(job.dir() + "slow"));
    EXPECT_EQ(job.names(), (std::set<std::string>{"junk.pdf", "slow.pdf"}));
}

TEST_F(HostileDocument, AConversionBeyondTheMemoryLimitFailsAndLeavesNoPdf) {
    // Too little memory for the suite to start at all: the run fails like one
    // that ran out half way, and the document's folder keeps only the document.
    settings().ConvertMemoryLimit = 64;
    TempDir job;
    fs::copy_file(fixture("notes.docx"), job.dir() + "doc.docx");
    EXPECT_FALSE(convert::officeToPdfConvert(job.dir(), "doc", ".docx"));
    EXPECT_EQ(job.names(), (std::set<std::string>{"doc.docx"}));
}

}  // namespace
