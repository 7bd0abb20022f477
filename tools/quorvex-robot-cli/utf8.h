// UTF-8 (RFC 3629) in one place: the request writer, the JSON reader, the URL quoting and the
// platform's UTF-16 conversions decode and encode through these few functions. They look at
// bytes only: no allocation (but AppendUtf8's), no locale, no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qrc {

inline constexpr char32_t kReplacementCodePoint = 0xFFFD;

// UTF-16 surrogates: a high one (D800 to DBFF) and a low one (DC00 to DFFF) after it stand for one
// code point above U+FFFF; either alone stands for none.
constexpr bool IsHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool IsLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
constexpr char32_t CombineSurrogates(char32_t high, char32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// The number of bytes (1 to 4) of the sequence that `lead` begins, or 0 when none begins with it:
// a continuation byte, C0 and C1 (only overlong forms), F5 to FF (above U+10FFFF).
std::size_t Utf8SequenceLength(unsigned char lead);

// Whether `byte` may stand at `index` (1 to 3) of the sequence that `lead` begins: 80 to BF, and
// for the second byte the narrower ranges of Unicode Table 3-7 that exclude overlong forms,
// encoded surrogates and values above U+10FFFF.
bool IsUtf8Continuation(unsigned char lead, std::size_t index, unsigned char byte);

// The correctly encoded character at the start of `text`: its length (1 to 4), with its code
// point in `cp`; 0 when none begins there (also for a sequence cut off by the end of `text`).
std::size_t DecodeUtf8(std::string_view text, char32_t& cp);

// The length of the character that DecodeUtf8 finds at text[pos]; requires pos < text.size().
std::size_t Utf8CharLength(std::string_view text, std::size_t pos);

// Writes the UTF-8 form of `cp` (at most U+10FFFF, not a surrogate); returns its length.
std::size_t EncodeUtf8(char32_t cp, unsigned char (&out)[4]);
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace qrc
