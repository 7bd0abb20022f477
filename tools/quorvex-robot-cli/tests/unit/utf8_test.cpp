// The shared UTF-8 decoder and encoder: every edge of RFC 3629's well-formed ranges, decoded from
// a table, and every code point's encoding read back.
#include "utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qrc {
namespace {

TEST(Utf8, DecodesWellFormedCharactersOnly) {
  struct Row {
    std::string_view bytes;
    std::size_t length;  // 0: no character begins there
    char32_t cp;
  };
  const Row rows[] = {
      {"A", 1, 0x41},
      {std::string_view("\0", 1), 1, 0},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xEE\x80\x80", 3, 0xE000},
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC3\xBCxyz", 2, 0xFC},  // only the first character counts
      // Continuation bytes and leads of nothing.
      {"\x80", 0, 0},
      {"\xBF", 0, 0},
      {"\xC0\x80", 0, 0},  // overlong NUL
      {"\xC1\xBF", 0, 0},
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      // Overlong, surrogate and beyond U+10FFFF by the second byte.
      {"\xE0\x9F\xBF", 0, 0},
      {"\xED\xA0\x80", 0, 0},
      {"\xED\xBF\xBF", 0, 0},
      {"\xF0\x8F\xBF\xBF", 0, 0},
      {"\xF4\x90\x80\x80", 0, 0},
      // Cut off, or a later byte that is no continuation.
      {"\xC3", 0, 0},
      {"\xE2\x82", 0, 0},
      {"\xF0\x9F\x98", 0, 0},
      {"\xE2\x28\xA1", 0, 0},
      {"\xF0\x9F\x98\x41", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(std::string(row.bytes)));
    char32_t cp = 0xDEAD;
    EXPECT_EQ(DecodeUtf8(row.bytes, cp), row.length);
    if (row.length != 0) {
      EXPECT_EQ(static_cast<std::uint32_t>(cp), static_cast<std::uint32_t>(row.cp));
    }
    EXPECT_EQ(Utf8CharLength(row.bytes, 0), row.length);
  }
  char32_t cp = 0;
  EXPECT_EQ(DecodeUtf8("", cp), 0u);
  EXPECT_EQ(Utf8CharLength("ab\xE2\x82\xAC", 2), 3u);
}

TEST(Utf8, EveryScalarValueEncodesAndDecodesBack) {
  for (std::uint32_t value = 0; value <= 0x10FFFF; ++value) {
    if (value >= 0xD800 && value <= 0xDFFF) continue;
    const auto cp = static_cast<char32_t>(value);
    std::string bytes;
    AppendUtf8(bytes, cp);
    const std::size_t want = value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
    ASSERT_EQ(bytes.size(), want) << std::hex << value;
    char32_t back = 0;
    ASSERT_EQ(DecodeUtf8(bytes, back), want) << std::hex << value;
    ASSERT_EQ(static_cast<std::uint32_t>(back), value);
  }
}

}  // namespace
}  // namespace qrc
