// Text rules of the API: Unicode trimming, code-point cuts, the constant-time comparison.
#include <gtest/gtest.h>

#include "pkg/webserver/ApiText.hpp"

namespace {

using webserver::CountCodePoints;
using webserver::CutAndTrim;
using webserver::CutCodePoints;
using webserver::EqualConstantTime;
using webserver::TrimSpace;

TEST(ApiText, TrimSpaceRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"  alice  ", "alice"},
        {"\t\r\n alice \v\f", "alice"},
        {"al ice", "al ice"},
        {"\u00a0alice\u00a0", "alice"},              // no-break space
        {"\u3000\u2003alice\u2028\u205f", "alice"},  // ideographic, em space, line separator
        {"\u0085x\u0085", "x"},                      // next line
        {"   ", ""},
        {"", ""},
        {"\u200balice", "\u200balice"},  // zero-width space is not white space
        {"日本 語", "日本 語"},
    };
    for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

TEST(ApiText, CutsCountCodePointsNeverBytes) {
    EXPECT_EQ(CountCodePoints("héllo"), 5u);
    EXPECT_EQ(CountCodePoints("日本語😀"), 4u);
    EXPECT_EQ(CutCodePoints("日本語😀x", 4), "日本語😀");
    EXPECT_EQ(CutCodePoints("abc", 10), "abc");
    EXPECT_EQ(CutCodePoints("ab", 0), "");
    // A cut that leaves white space at the end is trimmed afterwards.
    EXPECT_EQ(CutAndTrim("  abcd efgh", 7), "abcd");
    EXPECT_EQ(CutAndTrim(std::string(60, 'x'), 50), std::string(50, 'x'));
}

TEST(ApiText, EqualConstantTimeComparesWholeTexts) {
    EXPECT_TRUE(EqualConstantTime("s3cret", "s3cret"));
    EXPECT_FALSE(EqualConstantTime("s3cret", "s3cre"));
    EXPECT_FALSE(EqualConstantTime("s3cret", "s3cret "));
    EXPECT_FALSE(EqualConstantTime("S3cret", "s3cret"));
    EXPECT_TRUE(EqualConstantTime("", ""));
    EXPECT_FALSE(EqualConstantTime("x", ""));
}

}  // namespace
