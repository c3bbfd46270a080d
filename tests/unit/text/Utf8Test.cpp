// UTF-8 text under its two readings: Strict (well-formed as Unicode defines it)
// and ByShape (lead and continuation bytes, whatever value they encode).
#include <gtest/gtest.h>

#include "lib/text/Utf8.hpp"

namespace {

std::string shown(std::string_view bytes) {
    return testing::PrintToString(std::string(bytes));
}

TEST(Utf8, AcceptsWellFormedAndRejectsEverythingElse) {
    // Each text with its validity and its number of code points in each reading.
    const struct {
        std::string_view bytes;
        bool valid;
        std::size_t strict;
        std::size_t byShape;
    } cases[] = {
        {"", true, 0, 0},
        {"plain", true, 5, 5},
        {std::string_view("a\0b", 3), true, 3, 3},  // NUL is a character
        {"Zo\xc3\xab", true, 3, 3},                 // ë, two bytes
        {"\xc3\xa9t\xc3\xa9", true, 3, 3},
        {"\xe2\x82\xac", true, 1, 1},      // €, three bytes
        {"\xf0\x9f\x98\x80", true, 1, 1},  // 😀, four bytes
        {"\xf4\x8f\xbf\xbf", true, 1, 1},  // U+10FFFF, the last
        {"\xef\xbf\xbd", true, 1, 1},      // U+FFFD itself
        // Cut short: the lead and what follows stand alone.
        {"\xc3", false, 1, 1},
        {"\xe2\x82", false, 2, 2},
        {"\xf0\x9f\x98", false, 3, 3},
        {"a\xf0\x9f\x98", false, 4, 4},
        // Stray and invalid bytes.
        {"\x80", false, 1, 1},
        {"\xbf\x80", false, 2, 2},
        {"\xff", false, 1, 1},
        {"\xfe\xff", false, 2, 2},
        {"\xc3\x28", false, 2, 2},  // no continuation where one is due
        {"\xe2\x28\xa1", false, 3, 3},
        {"\xf8\x88\x80\x80\x80", false, 5, 5},  // the old five-byte form leads nothing
        // Shaped like a character, but not one: one code point by shape, each byte alone strictly.
        {"\xc0\xaf", false, 2, 1},  // overlong '/'
        {"\xc1\xbf", false, 2, 1},
        {"\xe0\x80\xaf", false, 3, 1},
        {"\xe0\x9f\xbf", false, 3, 1},      // overlong U+07FF
        {"\xf0\x8f\xbf\xbf", false, 4, 1},  // overlong U+FFFF
        {"\xed\xa0\x80", false, 3, 1},      // surrogate U+D800
        {"\xed\xbf\xbf", false, 3, 1},      // surrogate U+DFFF
        {"\xf4\x90\x80\x80", false, 4, 1},  // above U+10FFFF
        {"\xf7\xbf\xbf\xbf", false, 4, 1},
        {"ok\xed\x9f\xbf", true, 3, 3},  // U+D7FF, just before the surrogates
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::isValid(c.bytes), c.valid) << shown(c.bytes);
        EXPECT_EQ(text::countStrict(c.bytes), c.strict) << shown(c.bytes);
        EXPECT_EQ(text::countByShape(c.bytes), c.byShape) << shown(c.bytes);
    }
}

TEST(Utf8, CutsKeepWholeCodePoints) {
    const struct {
        std::string_view bytes;
        std::size_t count;
        std::string_view strict;
        std::string_view byShape;
    } cases[] = {
        {"abc", 10, "abc", "abc"},
        {"ab", 0, "", ""},
        {"", 3, "", ""},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xf0\x9f\x98\x80x", 4,
         "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xf0\x9f\x98\x80",
         "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xf0\x9f\x98\x80"},
        {"\xc3\xa9\xc3\xa9", 1, "\xc3\xa9", "\xc3\xa9"},
        {"\xe2\x82\xac\xe2\x82\xac", 1, "\xe2\x82\xac", "\xe2\x82\xac"},
        // Invalid bytes count as one each and are kept, never merged.
        {"\xff\xfexyz", 3, "\xff\xfex", "\xff\xfex"},
        {"\xe2\x82x", 2, "\xe2\x82", "\xe2\x82"},
        {"\xe2\x82x", 1, "\xe2", "\xe2"},
        // The readings part where a sequence has a character's shape but is none.
        {"\xc0\xafx", 1, "\xc0", "\xc0\xaf"},
        {"\xed\xa0\x80x", 2, "\xed\xa0", "\xed\xa0\x80x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::cutStrict(c.bytes, c.count), c.strict) << shown(c.bytes) << " " << c.count;
        EXPECT_EQ(text::cutByShape(c.bytes, c.count), c.byShape)
            << shown(c.bytes) << " " << c.count;
    }
}

TEST(Utf8, ReplaceInvalidMarksEachByteThatIsNoCharacter) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"\xffz", "\xef\xbf\xbdz"},
        {"a\xe2\x82", "a\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& [bytes, replaced] : cases)
        EXPECT_EQ(text::replaceInvalid(bytes), replaced) << shown(bytes);
}

TEST(Utf8, ByShapeReadsValuesForwardAndBoundariesBackward) {
    const struct {
        std::string_view bytes;
        char32_t value;
        std::size_t size;
    } forward[] = {
        {"A", U'A', 1},
        {"\xc3\xa9x", 0xE9, 2},
        {"\xe2\x82\xac", 0x20AC, 3},
        {"\xf0\x9f\x98\x80", 0x1F600, 4},
        {"\xc0\xa0", 0x20, 2},  // an overlong space reads as a space
        {"\xed\xa0\x80", 0xD800, 3},
        {"\x80", text::kReplacement, 1},
        {"\xe2\x82", text::kReplacement, 1},
        {"\xff\x80", text::kReplacement, 1},
    };
    for (const auto& c : forward) {
        const text::CodePoint read = text::decodeByShape(c.bytes, 0);
        EXPECT_EQ(read.value, c.value) << shown(c.bytes);
        EXPECT_EQ(read.size, c.size) << shown(c.bytes);
    }

    const struct {
        std::string_view bytes;
        std::size_t end;
        std::size_t start;
    } backward[] = {
        {"a\xc3\xa9", 3, 1},
        {"\xe2\x82\xac", 3, 0},
        {"\xf0\x9f\x98\x80!", 4, 0},
        {"\xc3", 1, 0},
        {"a\xa9", 2, 1},              // a stray continuation stands alone
        {"x\x80\x80\x80\x80", 5, 4},  // more continuations than any character holds
        {"\xe2\x82\xac\x80", 4, 3},
    };
    for (const auto& c : backward)
        EXPECT_EQ(text::startBeforeByShape(c.bytes, c.end), c.start)
            << shown(c.bytes) << " " << c.end;
}

TEST(Utf8, ByteBudgetNeverEndsInsideASequence) {
    const struct {
        std::string_view bytes;
        std::size_t maxBytes;
        std::string_view kept;
    } cases[] = {
        {"abc", 5, "abc"},
        {"abcd", 2, "ab"},
        {"ab\xe2\x82\xac", 4, "ab"},
        {"ab\xe2\x82\xac", 5, "ab\xe2\x82\xac"},
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 3, "\xc3\xa9"},
        {"\xf0\x9f\x98\x80", 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::cutBytes(c.bytes, c.maxBytes), c.kept) << shown(c.bytes);
}

}  // namespace
