/*
 * Checks the steps that turn uploads into page images: the command lines for the converters, the
 * naming and counting of pages, and the measuring of pictures. The command line tests only compare
 * the arguments built and start no program. The others work on real files in temporary folders,
 * some copied from fixtures and some damaged on purpose. Refusals are tested as closely as
 * successes, including the exact, case-sensitive match of extensions.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "pkg/convert/ImageSize.hpp"
#include "pkg/convert/OfficeToPdf.hpp"
#include "pkg/convert/PageCount.hpp"
#include "pkg/convert/PdfToImg.hpp"
#include "tests/unit/convert/TestFolder.hpp"

namespace {

namespace fs = std::filesystem;

using converttest::fixture;
using converttest::TempDir;

// Binary mode keeps the bytes unchanged, which matters because images are cut and rewritten from
// this string. A file that cannot be opened reads as empty.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Extensions without an entry of their own fall back to the writer filter. Matching is
// case-sensitive, so ".PPTX" falls back too instead of reaching the impress filter.
TEST(OfficeToPdf, FilterByExtension) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {".docx", "pdf:writer_pdf_Export"}, {".txt", "pdf:writer_pdf_Export"},
        {".xml", "pdf:writer_pdf_Export"},  {".pptx", "pdf:impress_pdf_Export"},
        {".odp", "pdf:impress_pdf_Export"}, {".vsd", "pdf:draw_pdf_Export"},
        {".odg", "pdf:draw_pdf_Export"},    {".csv", "pdf:calc_pdf_Export"},
        {".xlsx", "pdf:calc_pdf_Export"},   {".html", "pdf:writer_web_pdf_Export"},
        {".PPTX", "pdf:writer_pdf_Export"}, {".unknown", "pdf:writer_pdf_Export"},
        {"", "pdf:writer_pdf_Export"},
    };
    for (const auto& [ext, filter] : cases) EXPECT_EQ(convert::officeFilter(ext), filter) << ext;
}

// The whole vector is compared, so order counts: the profile comes first, each option stands
// directly before its value, and the input file is last.
TEST(OfficeToPdf, ArgumentsCarryAProfileOfTheirOwnAndTheNineOfTheConversion) {
    EXPECT_EQ(convert::officeArguments("/srv/up/pdf/7/abc.pptx", "/tmp/out/", ".pptx",
                                       "file:///tmp/p/profile-0"),
              (std::vector<std::string>{"-env:UserInstallation=file:///tmp/p/profile-0",
                                        "--headless", "--invisible", "--nologo", "--nolockcheck",
                                        "--convert-to", "pdf:impress_pdf_Export", "--outdir",
                                        "/tmp/out/", "/srv/up/pdf/7/abc.pptx"}));
    EXPECT_EQ(convert::officeExecutable("linux"), "/usr/bin/soffice");
    EXPECT_EQ(convert::officeExecutable("win"),
              R"(C:\Program Files\LibreOffice\program\soffice.exe)");
}

TEST(PdfToImg, PagesAreBoundedInNumberAndInPixels) {
    // The square a page must fit in is the largest whole one within the pixel limit.
    struct Case {
        int pages;
        std::uint64_t pixels;
        std::string side;
    };
    // The side is the square root of the limit, rounded down. 4096 * 4096 is exactly 16777216;
    // 1000001 still gives 1000, because 1001 * 1001 is 1002001; 999999 gives 999, because 1000 *
    // 1000 is one pixel too many.
    const std::vector<Case> cases = {
        {500, 16'777'216, "4096"},
        {3, 1'000'000, "1000"},
        {1, 1'000'001, "1000"},
        {1, 999'999, "999"},
        {1, 1, "1"},
    };
    // The same side serves as width and height, and the page limit becomes a range such as
    // "1-500".
    for (const auto& c : cases)
        EXPECT_EQ(
            convert::mutoolArguments("/up/a.pdf", "/up/a/", c.pages, c.pixels),
            (std::vector<std::string>{"draw", "-q", "-r", "96", "-w", c.side, "-h", c.side, "-o",
                                      "/up/a/%d.png", "/up/a.pdf", "1-" + std::to_string(c.pages)}))
            << c.pixels;
}

TEST(PageCount, RenamesPaddedPageNamesAndCountsEveryEntry) {
    // A dash goes together with the zeros right after it, so "page-010" becomes "page10": the zero
    // behind the 1 stays. A name without a dash is unchanged.
    EXPECT_EQ(convert::normalisedPageName("page-001.png"), "page1.png");
    EXPECT_EQ(convert::normalisedPageName("page-010.png"), "page10.png");
    EXPECT_EQ(convert::normalisedPageName("page-100.png"), "page100.png");
    EXPECT_EQ(convert::normalisedPageName("12.png"), "12.png");
    EXPECT_EQ(convert::normalisedPageName("a-0-00-b.png"), "ab.png");

    TempDir padded;
    padded.write("page-001.png", "1");
    padded.write("page-010.png", "10");
    // Counting also renames the files on disk, which the next checks confirm by name and by
    // content.
    EXPECT_EQ(convert::GetPngFileCount(padded.dir()), 2);
    EXPECT_EQ(padded.names(), (std::set<std::string>{"page1.png", "page10.png"}));
    EXPECT_EQ(readFile(padded.path() / "page10.png"), "10");

    TempDir plain;
    std::set<std::string> twelve;
    // Twelve pages reach two-digit names, which must survive as they are.
    for (int i = 1; i <= 12; ++i) {
        plain.write(std::to_string(i) + ".png", "x");
        twelve.insert(std::to_string(i) + ".png");
    }
    EXPECT_EQ(convert::GetPngFileCount(plain.dir()), 12);
    EXPECT_EQ(plain.names(), twelve);

    // A folder that does not exist counts as zero pages rather than as a failure.
    EXPECT_EQ(convert::GetPngFileCount(plain.dir() + "missing/"), 0);
}

// Nothing to convert counts as success, and the page folder is not even created. The upper-case
// ".PDF" is treated like any other foreign extension.
TEST(PdfToImg, AnythingButAPdfIsLeftAlone) {
    TempDir dir;
    const std::string pages = dir.dir() + "pid/";
    EXPECT_TRUE(convert::PdfToImg(dir.dir() + "pid.png", pages, ".png"));
    EXPECT_TRUE(convert::PdfToImg(dir.dir() + "pid.PDF", pages, ".PDF"));
    EXPECT_FALSE(fs::exists(pages));
}

TEST(ImageSize, MeasuresPicturesAndRefusesWhatDoesNotDecode) {
    TempDir dir;
    fs::copy_file(fixture("wide.png"), dir.path() / "p.png");
    fs::copy_file(fixture("photo.jpg"), dir.path() / "j.jpg");
    fs::copy_file(fixture("photo.jpg"), dir.path() / "j.jpeg");
    fs::create_directories(dir.path() / "d");
    // A PDF is measured by its first page image, found as 1.png in the folder named after its pid.
    fs::copy_file(fixture("wide.png"), dir.path() / "d" / "1.png");
    const std::string png = readFile(fixture("wide.png"));
    const std::string jpeg = readFile(fixture("photo.jpg"));
    // A header that promises more than the file holds.
    dir.write("cut.png", png.substr(0, png.size() / 2));
    dir.write("cut.jpg", jpeg.substr(0, jpeg.size() / 2));
    // Bytes of one kind under the name of another, and no picture at all.
    dir.write("jpegdata.png", jpeg);
    dir.write("text.jpg", "<svg onload=alert(1)>");
    dir.write("empty.png", "");

    // An empty size means that the measurement must be refused.
    struct Case {
        std::string pid;
        std::string ext;
        std::optional<std::pair<int, int>> size;
    };
    const std::vector<Case> cases = {
        {"p", ".png", std::pair{1280, 720}}, {"j", ".jpg", std::pair{640, 480}},
        {"j", ".jpeg", std::pair{640, 480}}, {"d", ".pdf", std::pair{1280, 720}},
        {"cut", ".png", std::nullopt},       {"cut", ".jpg", std::nullopt},
        {"jpegdata", ".png", std::nullopt},  {"text", ".jpg", std::nullopt},
        {"empty", ".png", std::nullopt},     {"missing", ".png", std::nullopt},
        {"p", ".gif", std::nullopt},         {"p", ".PNG", std::nullopt},
    };
    // The size is written into the message passed in, so each case starts with a new one.
    for (const auto& c : cases) {
        main::FileModel file;
        file.set_pid(c.pid);
        file.set_ext(c.ext);
        const bool measured = convert::imageSizeHandle(dir.dir(), file);
        EXPECT_EQ(measured, c.size.has_value()) << c.pid << c.ext;
        // Both conditions are needed: after an unexpected success there is no expected size to
        // read, and after an unexpected refusal there is no measured one to compare.
        if (c.size && measured) {
            EXPECT_EQ(file.width(), c.size->first) << c.pid << c.ext;
            EXPECT_EQ(file.height(), c.size->second) << c.pid << c.ext;
        }
    }
}

}  // namespace
