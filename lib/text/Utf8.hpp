#pragma once
// UTF-8 text: validating it, reading its code points, counting and cutting
// them. Callers read bytes that claim to be UTF-8 in one of two ways:
//
// - Strict: well-formed UTF-8 as Unicode defines it: no stray continuation
//   bytes, no overlong forms, no surrogates, nothing above U+10FFFF.
// - ByShape: a lead byte followed by the continuation bytes its shape asks for
//   (110xxxxx and one, 1110xxxx and two, 11110xxx and three) is one code
//   point, whatever value it encodes: overlong forms, surrogates and values up
//   to 0x1FFFFF included. Cheaper, for text already checked or where only the
//   boundaries matter.
//
// Under both readings a byte that starts no sequence (a stray continuation, a
// lead cut short, an invalid byte) counts as one code point of its own, and
// counting and cutting never split a sequence.
#include <cstddef>
#include <string>
#include <string_view>

namespace text {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// A code point read from text: its value and its length in bytes.
struct CodePoint {
    char32_t value;
    std::size_t size;
};

// Strict: the length of the well-formed sequence that starts at text[at], 0
// when none starts there. `at` is inside text.
std::size_t strictLength(std::string_view text, std::size_t at);

// True when the whole text is well-formed UTF-8.
bool isValid(std::string_view text);

// Strict: the number of code points.
std::size_t countStrict(std::string_view text);

// Strict: the first `count` code points, bytes kept as they are.
std::string_view cutStrict(std::string_view text, std::size_t count);

// Strict: every byte that starts no well-formed sequence becomes U+FFFD.
std::string replaceInvalid(std::string_view text);

// ByShape: the code point that starts at text[at]; a byte that starts no
// sequence reads as {U+FFFD, 1}. `at` is inside text.
CodePoint decodeByShape(std::string_view text, std::size_t at);

// ByShape: where the code point that ends just before text[end] starts (0 <
// end <= size): the start of the sequence that decodeByShape reads as exactly
// the bytes up to `end`, else end - 1.
std::size_t startBeforeByShape(std::string_view text, std::size_t end);

// ByShape: the number of code points.
std::size_t countByShape(std::string_view text);

// ByShape: the first `count` code points.
std::string_view cutByShape(std::string_view text, std::size_t count);

// The longest prefix of at most maxBytes bytes that does not end just before a
// continuation byte: a byte budget that never splits a sequence.
std::string_view cutBytes(std::string_view text, std::size_t maxBytes);

}  // namespace text
