#pragma once
// Text rules of the administration API: white space trimmed the way panels and
// browsers expect (Unicode white space, not only ASCII), cuts on code points
// (never inside a multi-byte character), and the constant-time comparison used
// for the API secret.
#include <cstddef>
#include <string>
#include <string_view>

namespace webserver {

// Removes Unicode white space (ASCII space, tab, line breaks, NEL, no-break
// space, the Zs/Zl/Zp spaces) from both ends.
std::string TrimSpace(std::string_view text);

// Number of code points of well-formed UTF-8 text (a stray byte counts as one).
std::size_t CountCodePoints(std::string_view text);

// The first `count` code points of text.
std::string CutCodePoints(std::string_view text, std::size_t count);

// Cut to `count` code points, then trimmed: how titles, names and passwords
// sent to the API are prepared.
std::string CutAndTrim(std::string_view text, std::size_t count);

// True when both texts are equal but for the case of ASCII letters: how JSON
// member names sent to the API are matched when not matched exactly.
bool EqualIgnoringCase(std::string_view a, std::string_view b);

// True when both texts are equal. The time taken depends on neither the
// position of the first difference nor the length of the expected text.
bool EqualConstantTime(std::string_view given, std::string_view expected);

}  // namespace webserver
