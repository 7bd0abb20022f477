// The ways text is quoted into a message: as a string literal, as escaped bytes cut to a bound,
// and one byte shown as a character. Each returns the quoted form; none knows the message around
// it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qrc {

// `text` in double quotes, as a string literal: '"' and '\' escaped with a backslash; \a \b \f
// \n \r \t \v for those bytes; other control bytes (DEL included) and invalid UTF-8 bytes as
// \xNN; C1 controls, format characters, separators other than ' ', private-use code points and
// noncharacters as \uNNNN or \UNNNNNNNN; other UTF-8 as it is.
std::string QuoteLiteral(std::string_view text);

// Quoted bytes inside a message are cut to this many bytes of their escaped form, then "..."
// follows.
inline constexpr std::size_t kMaxQuotedBytes = 100;

// `text` between double quotes, in printable ASCII, for bytes that need not be text: `"` and `\`
// escaped with a backslash, TAB, CR and LF as \t \r \n, every other control byte and every byte
// >= 0x7F as \xHH; cut after kMaxQuotedBytes.
std::string QuoteBytes(std::string_view text);

// How a byte is shown between the apostrophes of a JSON syntax error: the byte taken as the
// character of that number (Latin-1) and escaped as in QuoteLiteral, but with the apostrophe
// escaped in place of the double quote, and DEL shown as \u007f.
std::string ShowByte(unsigned char byte);

}  // namespace qrc
