// The messages built from parts and the quoting of text, each in one function. Every message is
// built by appending, which also keeps g++ 12's -Wrestrict false positive on
// `"literal" + std::string` out of optimised builds.
#include "texts.h"

#include <cstdint>

#include "utf8.h"

namespace qrc::texts {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";

// `parts` one after another.
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) text += part;
  return text;
}

void AppendHex(std::string& out, std::uint32_t value, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHexLower[(value >> (4 * i)) & 0xFu];
}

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

// Raw-deflate faults as zlib names them, each with the detail we report after "flate: corrupt
// input". A message not listed here is reported without detail.
struct FlateFault {
  std::string_view zlib_message;
  std::string_view detail;
};
constexpr FlateFault kFlateFaults[] = {
    {"invalid block type", "invalid block type"},
    {"invalid stored block lengths", "stored block length mismatch"},
    {"too many length or distance symbols", "too many length or distance codes"},
    {"invalid code lengths set", "invalid code length table"},
    {"invalid bit length repeat", "code length repeat out of range"},
    {"invalid code -- missing end-of-block", "no end-of-block code"},
    {"invalid literal/lengths set", "invalid literal/length table"},
    {"invalid distances set", "invalid distance table"},
    {"invalid literal/length code", "invalid literal/length code"},
    {"invalid distance code", "invalid distance code"},
    {"invalid distance too far back", "distance too far back"},
};

// In the order of JsonContext.
constexpr std::string_view kJsonContexts[] = {
    "looking for beginning of value",
    "looking for beginning of object key string",
    "after object key",
    "after object key:value pair",
    "after array element",
    "in string literal",
    "in string escape code",
    "in \\u hexadecimal character escape",
    "in numeric literal",
    "after decimal point in numeric literal",
    "in exponent of numeric literal",
};

std::string SyntaxError(unsigned char byte, std::string_view context) {
  return Join({"invalid character '", ShowByte(byte), "' ", context});
}

}  // namespace

std::string TransportFailure(std::string_view url, std::string_view cause) {
  return Join({"Post ", QuoteLiteral(url), ": ", cause});
}

std::string UnsupportedScheme(std::string_view scheme) {
  return Join({"unsupported protocol scheme ", QuoteLiteral(scheme)});
}

std::string RedirectLimit(int limit) {
  return Join({"stopped after ", std::to_string(limit), " redirects"});
}

std::string MissingLocation(int status) {
  return Join({std::to_string(status), " response missing Location header"});
}

std::string BadLocation(std::string_view location, std::string_view parser_message) {
  return Join({"failed to parse Location header ", QuoteLiteral(location), ": ", parser_message});
}

std::string QuotedAfter(std::string_view before, std::string_view value) {
  return Join({before, QuoteBytes(value)});
}

std::string ConflictingContentLength(std::string_view first, std::string_view other) {
  return Join(
      {"conflicting Content-Length values ", QuoteBytes(first), " and ", QuoteBytes(other)});
}

std::string HeaderBlockTooLarge(std::size_t limit) {
  return Join({"answer header block exceeds ", std::to_string(limit), " bytes"});
}

std::string TrailerTooLarge(std::size_t limit) {
  return Join({"answer trailer section exceeds ", std::to_string(limit), " bytes"});
}

std::string TooManyInterimAnswers(int limit) {
  return Join({"more than ", std::to_string(limit), " interim answers"});
}

std::string MalformedChunked(std::string_view what) {
  return Join({"malformed chunked encoding: ", what});
}

std::string FlateCorruptInput(const char* zlib_message) {
  std::string text = "flate: corrupt input";
  if (zlib_message == nullptr) return text;
  for (const FlateFault& fault : kFlateFaults) {
    if (fault.zlib_message == zlib_message) return Join({text, ": ", fault.detail});
  }
  return text;
}

std::string BadUrlEscape(std::string_view escape) {
  return Join({"invalid URL escape ", QuoteLiteral(escape)});
}

std::string BadPort(std::string_view port) {
  return Join({"invalid port ", QuoteLiteral(Join({":", port})), " after host"});
}

std::string BadHostCharacter(std::string_view character) {
  return Join({"invalid character ", QuoteLiteral(character), " in host name"});
}

std::string BadIpLiteral(std::string_view literal) {
  return Join({"invalid IP literal ", QuoteLiteral(Join({"[", literal, "]"})), " in host"});
}

std::string BadAfterIpLiteral(std::string_view character) {
  return Join({"invalid character ", QuoteLiteral(character), " after IP literal host"});
}

std::string JsonSyntaxError(unsigned char byte, JsonContext context) {
  return SyntaxError(byte, kJsonContexts[static_cast<std::size_t>(context)]);
}

std::string JsonLiteralSyntaxError(unsigned char byte, std::string_view literal, char expected) {
  return SyntaxError(
      byte, Join({"in literal ", literal, " (expecting '", std::string_view(&expected, 1), "')"}));
}

std::string JsonMemberMismatch(std::string_view found, std::string_view record,
                               std::string_view key, std::string_view expected) {
  return Join({"type mismatch: JSON ", found, " at ", record, ".", key, ", expected ", expected});
}

std::string JsonRecordMismatch(std::string_view found, std::string_view record) {
  return Join({"type mismatch: JSON ", found, " at ", record, ", expected a ", record, " object"});
}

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

}  // namespace qrc::texts
