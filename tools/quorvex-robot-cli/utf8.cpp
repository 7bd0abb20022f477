#include "utf8.h"

namespace qrc {

std::size_t Utf8SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF5) return 4;
  return 0;
}

bool IsUtf8Continuation(unsigned char lead, std::size_t index, unsigned char byte) {
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (index == 1) {
    if (lead == 0xE0) low = 0xA0;   // below: overlong
    if (lead == 0xED) high = 0x9F;  // above: surrogates
    if (lead == 0xF0) low = 0x90;   // below: overlong
    if (lead == 0xF4) high = 0x8F;  // above: beyond U+10FFFF
  }
  return byte >= low && byte <= high;
}

std::size_t DecodeUtf8(std::string_view text, char32_t& cp) {
  if (text.empty()) return 0;
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t length = Utf8SequenceLength(lead);
  if (length == 0 || text.size() < length) return 0;
  if (length == 1) {
    cp = lead;
    return 1;
  }
  char32_t value = lead & (0xFFu >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!IsUtf8Continuation(lead, i, byte)) return 0;
    value = (value << 6) | (byte & 0x3Fu);
  }
  cp = value;
  return length;
}

std::size_t Utf8CharLength(std::string_view text, std::size_t pos) {
  char32_t ignored = 0;
  return DecodeUtf8(text.substr(pos), ignored);
}

std::size_t EncodeUtf8(char32_t cp, unsigned char (&out)[4]) {
  static constexpr unsigned char kLeadBits[] = {0, 0x00, 0xC0, 0xE0, 0xF0};  // by length
  const std::size_t length = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  for (std::size_t i = length - 1; i > 0; --i, cp >>= 6) {
    out[i] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  }
  out[0] = static_cast<unsigned char>(kLeadBits[length] | cp);
  return length;
}

void AppendUtf8(std::string& out, char32_t cp) {
  unsigned char bytes[4];
  const std::size_t length = EncodeUtf8(cp, bytes);
  out.append(reinterpret_cast<const char*>(bytes), length);
}

}  // namespace qrc
