// UTF-16 <-> UTF-8 by hand rather than through the system's converters: the result must not
// depend on the system's version or code page, and it is tested on Linux and Windows alike.
#include "wide_text.h"

#include <cstdint>

#include "../utf8.h"

namespace qrc::platform {
namespace {

void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
    return;
  }
  c -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    if (IsHighSurrogate(u) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      u = CombineSurrogates(u, text[i + 1]);
      ++i;
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      u = kReplacementCodePoint;
    }
    AppendUtf8(out, u);
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = Utf8SequenceLength(lead);
    if (length == 0) {
      out.push_back(
          static_cast<char16_t>(kReplacementCodePoint));  // C0, C1, F5..FF, a stray continuation
      ++i;
      continue;
    }
    char32_t c = length == 1 ? lead : lead & (0xFFu >> (length + 1));
    // Take continuation bytes while they fit; the first one that does not ends the subpart.
    std::size_t taken = 1;
    while (taken < length && i + taken < text.size()) {
      const auto b = static_cast<unsigned char>(text[i + taken]);
      if (!IsUtf8Continuation(lead, taken, b)) break;
      c = (c << 6) | (b & 0x3Fu);
      ++taken;
    }
    AppendUtf16(out, taken == length ? c : kReplacementCodePoint);
    i += taken;
  }
  return out;
}

std::string OneLineMessage(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  bool pending_blank = false;
  for (char c : message) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace qrc::platform
