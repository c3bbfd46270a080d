/*
 * Pins down the string and number rules behind uploads: how a client's file name splits into
 * extension and display name, which meeting ids and folder names are accepted, which extensions
 * each kind of upload takes, how a size limit is computed and which paths are shown inline. The
 * functions are called directly with literal values, without a server or any files. Most tests
 * pair accepted inputs with near misses, so a loosened rule fails as surely as a tightened one.
 */
#include <gtest/gtest.h>

#include "pkg/upload/Layout.hpp"
#include "pkg/upload/Names.hpp"
#include "pkg/upload/Request.hpp"
#include "pkg/upload/Serving.hpp"

namespace {

// Folders are dropped first, at either kind of slash, and then the last dot divides the rest. That
// is why "dir.v2/readme" has no extension, and ".hidden" is all extension with an empty name. The
// extension keeps its case.
TEST(UploadNames, ExtensionAndDisplayName) {
    struct Case {
        std::string fileName;
        std::string ext;
        std::string name;
    };
    // The name is limited to 30 code points, not bytes: the umlaut case keeps 30 letters in 60
    // bytes. Each invalid byte becomes one U+FFFD.
    const std::vector<Case> cases = {
        {"report.PDF", ".PDF", "report"},
        {"archive.tar.gz", ".gz", "archive.tar"},
        {"no extension", "", "no extension"},
        {"dir.v2/readme", "", "readme"},
        {"..\\..\\evil.pdf", ".pdf", "evil"},
        {"../../etc/passwd", "", "passwd"},
        {"  spaced out  .png", ".png", "spaced out"},
        // 40 characters keep their first 30 code points, then lose the trailing space.
        {"abcdefghijklmnopqrstuvwxyz0123 56789ABCD.pdf", ".pdf", "abcdefghijklmnopqrstuvwxyz0123"},
        {"ÄÖÜäöüßéèêÄÖÜäöüßéèêÄÖÜäöüßéèêÄÖÜ.pdf", ".pdf", "ÄÖÜäöüßéèêÄÖÜäöüßéèêÄÖÜäöüßéèê"},
        {"bad\xff\xfe.pdf", ".pdf", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::string(10000, 'n') + ".pdf", ".pdf", std::string(30, 'n')},
        {".hidden", ".hidden", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(upload::fileExtension(c.fileName), c.ext) << c.fileName;
        EXPECT_EQ(upload::displayName(c.fileName), c.name) << c.fileName;
    }
}

// Leading zeros are allowed, but signs, spaces and non-ASCII digits are not. 2147483647 is the
// largest 32-bit signed value, and one more is refused instead of wrapping.
TEST(UploadNames, MeetingIdsAreDecimalDigitsWithin32Bits) {
    EXPECT_EQ(upload::parseMeetId("42"), 42);
    EXPECT_EQ(upload::parseMeetId("007"), 7);
    EXPECT_EQ(upload::parseMeetId("2147483647"), 2147483647);
    for (const char* refused :
         {"", "1e3", "-1", "+5", " 5", "5 ", "0x10", "2147483648", "99999999999", "4.0", "١٢"})
        EXPECT_FALSE(upload::parseMeetId(refused)) << refused;
}

TEST(UploadNames, FolderNamesArePlainComponents) {
    for (const char* fine : {"12", "board-7", "a.b", "...", "ä"})
        EXPECT_TRUE(upload::isPlainComponent(fine)) << fine;
    // std::string with an explicit length keeps the embedded NUL; as a plain C string the case
    // would shrink to "a", a valid name.
    for (const std::string& refused :
         {std::string(""), std::string("."), std::string(".."), std::string("../x"),
          std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3), std::string(256, 'x')})
        EXPECT_FALSE(upload::isPlainComponent(refused)) << refused;
    // The folders are relative to the working directory and end in a slash, so a file name can be
    // appended directly.
    EXPECT_EQ(upload::awbDir("3", "f"), "./up/awb/3/f/");
    EXPECT_EQ(upload::pdfDir(3), "./up/pdf/3/");
    EXPECT_EQ(upload::officeDir(3), "./up/office/3/");
}

// The checks are case-sensitive and differ in the case they expect: lower for presentation and
// convertible files, upper for office files. The lists differ too: ".xls" is convertible, yet
// ".XLS" is no office extension.
TEST(UploadNames, AcceptedExtensionsPerEndpoint) {
    for (const char* ext : {".pdf", ".png", ".jpg", ".jpeg"})
        EXPECT_TRUE(upload::isPresentationExt(ext)) << ext;
    for (const char* ext : {".PDF", ".gif", ".svg", ".docx", ""})
        EXPECT_FALSE(upload::isPresentationExt(ext)) << ext;
    for (const char* ext : {".docx", ".doc", ".odt", ".txt", ".rtf", ".xml", ".xlsx", ".xls",
                            ".ods", ".csv", ".pptx", ".ppt", ".odp", ".vsd", ".odg", ".html"})
        EXPECT_TRUE(upload::isConvertibleExt(ext)) << ext;
    for (const char* ext : {".pdf", ".htm", ".DOCX", ".dot"})
        EXPECT_FALSE(upload::isConvertibleExt(ext)) << ext;
    for (const char* ext : {".DOCX", ".DOC", ".DOT", ".ODT", ".FODT", ".RTF", ".TXT", ".PPTX",
                            ".PPT", ".PPS", ".POT", ".ODP", ".FODP", ".XLSX", ".ODS", ".FODS"})
        EXPECT_TRUE(upload::isOfficeExt(ext)) << ext;
    for (const char* ext : {".PDF", ".docx", ".XLS", ".CSV"})
        EXPECT_FALSE(upload::isOfficeExt(ext)) << ext;
}

TEST(UploadNames, SizeLimitIsA32BitShiftOfMebibytes) {
    EXPECT_EQ(upload::mebibytes(50), 50ll << 20);
    EXPECT_EQ(upload::mebibytes(2047), 2047ll << 20);
    // 2048 << 20 is 2^31, one past the largest 32-bit signed value, so it wraps to a negative
    // number. 2047 is the last count that stays positive.
    EXPECT_LT(upload::mebibytes(2048), 0);
    EXPECT_EQ(upload::mebibytes(0), 0);
}

// Only the last extension of the last path component counts, in any case: "x.png.html" is HTML,
// and "dir.png/x" has none. A path ending in a slash is inline.
TEST(UploadServing, OnlyPicturesPdfAndMediaDisplayInline) {
    for (const char* path : {"/upload/pdf/1/a.png", "/upload/pdf/1/a.JPG", "/upload/x.jpeg",
                             "/upload/x.pdf", "/upload/m.mp4", "/upload/a.webm", "/upload/pdf/1/"})
        EXPECT_TRUE(upload::displaysInline(path)) << path;
    // HTML and SVG can carry scripts, which a browser would run under the site's own origin if it
    // displayed them inline.
    for (const char* path :
         {"/upload/awb/1/f/x.html", "/upload/awb/1/f/x.svg", "/upload/x.htm", "/upload/x.xhtml",
          "/upload/x.js", "/upload/noext", "/upload/x.png.html", "/upload/x.txt", "/upload/x.DOCX",
          "/upload/dir.png/x"})
        EXPECT_FALSE(upload::displaysInline(path)) << path;
}

}  // namespace
