#include "quoting.h"

#include <cstdint>

#include "ascii.h"
#include "utf8.h"

namespace qrc {
namespace {

// Code points shown as escapes although they are valid: controls, format characters, separators
// other than U+0020, private use. Unassigned code points are not known here and are left as they
// are.
struct CodePointRange {
  char32_t first;
  char32_t last;
};
constexpr CodePointRange kUnprintable[] = {
    {0x007f, 0x00a0},     // DEL, C1 controls, no-break space
    {0x00ad, 0x00ad},     // soft hyphen
    {0x0600, 0x0605},     // Arabic number signs
    {0x061c, 0x061c},     // Arabic letter mark
    {0x06dd, 0x06dd},     // Arabic end of ayah
    {0x070f, 0x070f},     // Syriac abbreviation mark
    {0x1680, 0x1680},     // Ogham space mark
    {0x180e, 0x180e},     // Mongolian vowel separator
    {0x2000, 0x200f},     // spaces, zero-width characters, direction marks
    {0x2028, 0x202f},     // line and paragraph separators, embeddings, narrow no-break space
    {0x205f, 0x2064},     // medium space, word joiner, invisible operators
    {0x2066, 0x206f},     // isolates and deprecated format characters
    {0x3000, 0x3000},     // ideographic space
    {0xe000, 0xf8ff},     // private use
    {0xfdd0, 0xfdef},     // noncharacters
    {0xfeff, 0xfeff},     // byte order mark
    {0xfff9, 0xfffb},     // interlinear annotation
    {0x110bd, 0x110bd},   // Kaithi number sign
    {0x110cd, 0x110cd},   // Kaithi number sign above
    {0x1bca0, 0x1bca3},   // shorthand format controls
    {0x1d173, 0x1d17a},   // musical format controls
    {0xe0001, 0xe0001},   // language tag
    {0xe0020, 0xe007f},   // tag characters
    {0xf0000, 0x10ffff},  // private use planes
};

bool IsUnprintable(char32_t cp) {
  if ((cp & 0xfffeu) == 0xfffeu) return true;  // U+xxFFFE and U+xxFFFF are noncharacters
  for (const CodePointRange& range : kUnprintable) {
    if (cp >= range.first && cp <= range.last) return true;
  }
  return false;
}

// One character of a quoted form whose delimiter is `quote`: the delimiter and the backslash
// after a backslash, 0x07 to 0x0D as C escapes, other C0 controls as \xNN, unprintable code
// points as \uNNNN or \UNNNNNNNN, everything else as its UTF-8.
void AppendQuotedCharacter(std::string& out, char32_t cp, char quote) {
  static constexpr char kControlEscapes[] = "abtnvfr";  // 0x07 to 0x0D
  if (cp == static_cast<char32_t>(quote) || cp == '\\') {
    out += '\\';
    out += static_cast<char>(cp);
  } else if (cp >= 0x07 && cp <= 0x0D) {
    out += '\\';
    out += kControlEscapes[cp - 0x07];
  } else if (cp < 0x20) {
    out += "\\x";
    AppendHex(out, cp, 2);
  } else if (!IsUnprintable(cp)) {
    AppendUtf8(out, cp);
  } else if (cp <= 0xffff) {
    out += "\\u";
    AppendHex(out, cp, 4);
  } else {
    out += "\\U";
    AppendHex(out, cp, 8);
  }
}

}  // namespace

std::string QuoteLiteral(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    char32_t cp = 0;
    const std::size_t length = DecodeUtf8(text.substr(i), cp);
    if (length == 0 || c == 0x7F) {  // inside a string, DEL is a control byte like the others
      out += "\\x";
      AppendHex(out, c, 2);
      ++i;
      continue;
    }
    AppendQuotedCharacter(out, cp, '"');
    i += length;
  }
  out += '"';
  return out;
}

std::string QuoteBytes(std::string_view text) {
  std::string out = "\"";
  std::size_t used = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    std::string piece;
    if (c == '"' || c == '\\') {
      piece = {'\\', c};
    } else if (c == '\t' || c == '\r' || c == '\n') {
      piece = {'\\', c == '\t' ? 't' : c == '\r' ? 'r' : 'n'};
    } else if (byte < 0x20 || byte >= 0x7f) {
      piece = "\\x";
      AppendHex(piece, byte, 2);
    } else {
      piece = {c};
    }
    if (used + piece.size() > kMaxQuotedBytes) {
      out += "...";
      break;
    }
    out += piece;
    used += piece.size();
  }
  out += '"';
  return out;
}

std::string ShowByte(unsigned char byte) {
  std::string out;
  AppendQuotedCharacter(out, byte, '\'');
  return out;
}

}  // namespace qrc
