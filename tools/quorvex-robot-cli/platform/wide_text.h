// Text conversions that the Windows layer needs: UTF-16 (the system's wide strings) to and from
// UTF-8 (the tool's text everywhere), and a system message made into one line. Pure functions
// with no system header, so the same tests check them on every platform.
#pragma once

#include <string>
#include <string_view>

namespace qrc::platform {

// UTF-16 to UTF-8. Each unpaired surrogate becomes U+FFFD (EF BF BD); nothing is dropped.
std::string Utf16ToUtf8(std::u16string_view text);

// UTF-8 to UTF-16. Each maximal ill-formed subsequence (a stray byte, a cut-short, overlong or
// surrogate sequence, a value above U+10FFFF) becomes one U+FFFD, as Unicode recommends (ch. 3,
// "U+FFFD Substitution of Maximal Subparts").
std::u16string Utf8ToUtf16(std::string_view text);

// A system message as one line: every run of blanks, tabs, CR and LF inside becomes one blank,
// and none is left at either end ("Host not found.\r\n" -> "Host not found.").
std::string OneLineMessage(std::string_view message);

}  // namespace qrc::platform
