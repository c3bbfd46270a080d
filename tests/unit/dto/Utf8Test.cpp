/*
 * Runs the UTF-8 validator over a table of byte strings, each paired with the verdict it must
 * give, and prints the text when a verdict differs.
 */
#include <gtest/gtest.h>

#include "dto/Utf8.hpp"

namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsEverythingElse) {
    // A string_view made from a bare literal ends at the first NUL, so the row with an embedded
    // NUL passes its length of 3; without it just "a" would be tested.
    const std::pair<std::string_view, bool> cases[] = {
        {"", true},
        {"plain", true},
        {"Zo\xc3\xab", true},                 // ë
        {"\xe2\x82\xac", true},               // €
        {"\xf0\x9f\x98\x80", true},           // 😀
        {"\xf4\x8f\xbf\xbf", true},           // U+10FFFF
        {std::string_view("a\0b", 3), true},  // NUL is a character
        {"\xc3", false},                      // cut short
        {"\xe2\x82", false},
        {"\x80", false},      // stray continuation
        {"\xc0\xaf", false},  // overlong '/'
        {"\xe0\x80\xaf", false},
        {"\xed\xa0\x80", false},      // surrogate U+D800
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xff", false},
        {"\xc3\x28", false},  // bad continuation
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(dto::IsValidUtf8(text), valid) << testing::PrintToString(std::string(text));
    }
}

}  // namespace
