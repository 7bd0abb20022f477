// URL references: a parser that is strict about what could change the meaning of a URL (control
// bytes, bad escapes, hosts, ports) and lenient about what servers write sloppily (spaces,
// non-ASCII bytes, '"', '<', '|' and the like in paths, queries and fragments), the RFC 3986
// section 5.2 resolver, the written-out forms, which escape all of those, and string-literal
// quoting. Nothing here decodes escapes or touches the OS.
#include "url.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utf8.h"

namespace qrc {
namespace {

// Texts of the parser's failures; the ones built from parts are built just below.
constexpr std::string_view kControlCharacter = "invalid control character in URL";
constexpr std::string_view kMissingScheme = "missing protocol scheme";
constexpr std::string_view kColonInFirstSegment = "first path segment in URL cannot contain colon";
constexpr std::string_view kMissingHost = "missing host in URL";
constexpr std::string_view kMissingBracket = "missing \"]\" in host";

// Written in place of a password by Redacted.
constexpr std::string_view kRedactedPassword = "***";

// The one scheme whose authority must name a host (RFC 9110 section 4.2.1).
constexpr std::string_view kHttpScheme = "http";

constexpr unsigned kMaxPort = 65535;

// The parser's messages: `before`, the quoted text, `after`. Built by appending, which also keeps
// g++ 12's -Wrestrict false positive on `"literal" + std::string` out of optimised builds.
Error Message(std::string_view before, std::string_view quoted, std::string_view after = {}) {
  std::string text(before);
  text += QuoteLiteral(quoted);
  text += after;
  return Error(std::move(text));
}
std::string Enclosed(std::string_view open, std::string_view text, std::string_view close) {
  std::string out(open);
  out += text;
  out += close;
  return out;
}

Error BadEscape(std::string_view escape) { return Message("invalid URL escape ", escape); }
Error BadPort(std::string_view port) {
  return Message("invalid port ", Enclosed(":", port, ""), " after host");
}
Error BadHostCharacter(std::string_view character) {
  return Message("invalid character ", character, " in host name");
}
Error BadIpLiteral(std::string_view literal) {
  return Message("invalid IP literal ", Enclosed("[", literal, "]"), " in host");
}
Error BadAfterIpLiteral(std::string_view character) {
  return Message("invalid character ", character, " after IP literal host");
}

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// Character classes, RFC 3986 section 2.
bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsUnreserved(unsigned char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool IsEscapeAt(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && s[i] == '%' && IsHex(static_cast<unsigned char>(s[i + 1])) &&
         IsHex(static_cast<unsigned char>(s[i + 2]));
}

// The character at the start of `s` for a message: its UTF-8 sequence, or its one byte.
std::string_view CharacterAt(std::string_view s) {
  char32_t cp = 0;
  const std::size_t len = DecodeUtf8(s, cp);
  return s.substr(0, len == 0 ? 1 : len);
}

// Code points shown as escapes by QuoteLiteral although they are valid: controls, format
// characters, separators other than U+0020, private use. Unassigned code points are not known
// here and are left as they are.
struct CodePointRange {
  char32_t first;
  char32_t last;
};
constexpr CodePointRange kUnprintable[] = {
    {0x0080, 0x00a0},     // C1 controls, no-break space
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

void AppendHex(std::string& out, std::uint32_t value, int digits, const char* alphabet) {
  for (int i = digits - 1; i >= 0; --i) out += alphabet[(value >> (4 * i)) & 0xfu];
}

// --- Parsing ---

bool IsScheme(std::string_view s) {  // RFC 3986 section 3.1
  if (s.empty() || !IsAlpha(static_cast<unsigned char>(s[0]))) return false;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool IsPort(std::string_view s) {
  unsigned value = 0;
  for (char ch : s) {
    if (!IsDigit(static_cast<unsigned char>(ch))) return false;
    value = value * 10 + static_cast<unsigned>(ch - '0');
    if (value > kMaxPort) return false;
  }
  return true;
}

bool IsIpv4(std::string_view s) {  // dec-octet "." dec-octet "." dec-octet "." dec-octet
  int octets = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    const std::string_view octet =
        s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0')) return false;
    unsigned value = 0;
    for (char ch : octet) {
      if (!IsDigit(static_cast<unsigned char>(ch))) return false;
      value = value * 10 + static_cast<unsigned>(ch - '0');
    }
    if (value > 255) return false;
    ++octets;
    if (dot == std::string_view::npos) return octets == 4;
    start = dot + 1;
  }
}

// Counts the 16-bit groups of one side of an IPv6 address; the last piece may be an IPv4
// address, which counts as two.
bool CountIpv6Groups(std::string_view part, bool ipv4_allowed_last, int& groups) {
  groups = 0;
  if (part.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = part.find(':', start);
    const std::string_view piece =
        part.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (colon == std::string_view::npos && ipv4_allowed_last &&
        piece.find('.') != std::string_view::npos) {
      groups += 2;
      return IsIpv4(piece);
    }
    if (piece.empty() || piece.size() > 4) return false;
    for (char ch : piece) {
      if (!IsHex(static_cast<unsigned char>(ch))) return false;
    }
    ++groups;
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

bool IsIpv6(std::string_view s) {  // RFC 3986 section 3.2.2, IPv6address
  constexpr int kGroups = 8;
  const std::size_t gap = s.find("::");
  int left = 0;
  int right = 0;
  if (gap == std::string_view::npos) return CountIpv6Groups(s, true, left) && left == kGroups;
  if (s.find("::", gap + 1) != std::string_view::npos) return false;
  return CountIpv6Groups(s.substr(0, gap), false, left) &&
         CountIpv6Groups(s.substr(gap + 2), true, right) && left + right < kGroups;
}

// The inside of "[...]": IPvFuture, or an IPv6 address with an optional zone (RFC 6874:
// "%25" then 1*( unreserved / pct-encoded )).
bool IsIpLiteral(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {  // "v" 1*HEXDIG "." 1*( unreserved / ... )
    const std::size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
    for (std::size_t i = 1; i < dot; ++i) {
      if (!IsHex(static_cast<unsigned char>(s[i]))) return false;
    }
    for (std::size_t i = dot + 1; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (!IsUnreserved(c) && !IsSubDelim(c) && c != ':') return false;
    }
    return true;
  }
  const std::size_t zone = s.find("%25");
  if (zone != std::string_view::npos) {
    const std::string_view id = s.substr(zone + 3);
    if (id.empty()) return false;
    for (char ch : id) {
      const auto c = static_cast<unsigned char>(ch);
      if (!IsUnreserved(c) && c != '%') return false;
    }
    s = s.substr(0, zone);
  }
  return IsIpv6(s);
}

// `password` is set to where the password stands in `authority`, when there is one.
Error ParseAuthority(std::string_view authority, Url& out, std::string_view& password) {
  // The last '@' ends the user information: a reg-name holds no '@', a user name may.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    UserInfo user_info;
    if (const std::size_t colon = info.find(':'); colon != std::string_view::npos) {
      user_info.user = info.substr(0, colon);
      password = info.substr(colon + 1);
      user_info.password = std::string(password);
    } else {
      user_info.user = info;
    }
    out.user_info = std::move(user_info);
    authority.remove_prefix(at + 1);
  }

  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error(std::string(kMissingBracket));
    const std::string_view literal = authority.substr(1, close - 1);
    if (!IsIpLiteral(literal)) return BadIpLiteral(literal);
    out.host = literal;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return BadAfterIpLiteral(CharacterAt(after));
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    // reg-name = *( unreserved / pct-encoded / sub-delims ); an IPv4 address is one too.
    for (std::size_t i = 0; i < host.size(); ++i) {
      const auto c = static_cast<unsigned char>(host[i]);
      if (!IsUnreserved(c) && !IsSubDelim(c) && c != '%') {
        return BadHostCharacter(CharacterAt(host.substr(i)));
      }
    }
    out.host = host;
  }
  if (!IsPort(port)) return BadPort(port);
  out.port = port;
  return Error();
}

// --- Resolution, RFC 3986 section 5.2 ---

void CopyAuthority(const Url& from, Url& to) {
  to.has_authority = from.has_authority;
  to.user_info = from.user_info;
  to.host = from.host;
  to.port = from.port;
}

// Section 5.2.3.
std::string Merge(const Url& base, std::string_view ref_path) {
  if (base.has_authority && base.path.empty()) return Enclosed("/", ref_path, "");
  const std::size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(ref_path);
  return base.path.substr(0, slash + 1) + std::string(ref_path);
}

// Section 5.2.4, steps 2A to 2E in order.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  const auto drop_last_segment = [&out] {
    const std::size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {  // 2A, and 2B leaving "/"
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      drop_last_segment();
    } else if (in == "/..") {
      in = "/";
      drop_last_segment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const std::size_t end = in.find('/', 1);
      out.append(in.substr(0, end));
      in.remove_prefix(end == std::string_view::npos ? in.size() : end);
    }
  }
  return out;
}

// --- Writing out ---

enum class Part { kUser, kPassword, kHost, kPath, kQuery, kFragment };

// Bytes that may stand nowhere in a URI (section 2: neither reserved, unreserved nor '%').
// Reserved bytes such as '[' and ']' are not among them: escaping one changes the URI's meaning
// (section 2.2), so they are escaped only where they would move a part.
bool IsNeverInUri(unsigned char c) {
  return c <= 0x20 || c >= 0x7f ||
         std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether `c` stands for itself in `part`; every other byte is written as %XX. What may stand
// nowhere in a URI never stands for itself; the rest keeps what parsing accepted, plus what the
// user information needs to stay unambiguous (section 3.2.1).
bool StandsForItself(Part part, unsigned char c) {
  if (IsNeverInUri(c)) return false;
  switch (part) {
    case Part::kUser:
      return IsUnreserved(c) || IsSubDelim(c);
    case Part::kPassword:
      return IsUnreserved(c) || IsSubDelim(c) || c == ':';
    case Part::kPath:
      return c != '?' && c != '#';
    case Part::kQuery:
      return c != '#';
    case Part::kHost:
    case Part::kFragment:
      return true;
  }
  return false;
}

// Valid %XX escapes are kept as written (section 2.4: they must not be escaped again).
void AppendEscaped(std::string& out, std::string_view text, Part part) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c == '%' && IsEscapeAt(text, i)) || (c != '%' && StandsForItself(part, c))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      AppendHex(out, c, 2, kHexUpper);
    }
  }
}

void AppendHostField(std::string& out, const Url& url) {
  const bool ip_literal = url.host.find(':') != std::string::npos;
  if (ip_literal) out += '[';
  AppendEscaped(out, url.host, Part::kHost);
  if (ip_literal) out += ']';
  if (!url.port.empty()) out.append(":").append(url.port);
}

std::string WriteOut(const Url& url, bool redact) {
  std::string out;
  if (!url.scheme.empty()) out.append(url.scheme).append(":");
  const bool authority =
      url.has_authority || url.user_info || !url.host.empty() || !url.port.empty();
  if (authority) {
    out += "//";
    if (url.user_info) {
      AppendEscaped(out, url.user_info->user, Part::kUser);
      if (url.user_info->password) {
        out += ':';
        if (redact) {
          out += kRedactedPassword;
        } else {
          AppendEscaped(out, *url.user_info->password, Part::kPassword);
        }
      }
      out += '@';
    }
    AppendHostField(out, url);
  }
  // Section 3.3: without an authority a path cannot begin with "//", which would be read back
  // as one; "/." in front keeps it the same path once dot segments are removed (section 5.2.4).
  if (!authority && url.path.starts_with("//")) out += "/.";
  AppendEscaped(out, url.path, Part::kPath);
  if (url.has_query) {
    out += '?';
    AppendEscaped(out, url.query, Part::kQuery);
  }
  if (url.has_fragment) {
    out += '#';
    AppendEscaped(out, url.fragment, Part::kFragment);
  }
  return out;
}

// ParseUrlReference, and where in `text` the password stands, when there is one.
Error Parse(std::string_view text, Url& out, std::string_view& password) {
  out = Url();
  for (char ch : text) {
    if (IsControl(static_cast<unsigned char>(ch))) return Error(std::string(kControlCharacter));
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && !IsEscapeAt(text, i)) return BadEscape(text.substr(i, 3));
  }

  // RFC 3986 appendix B: fragment, then scheme, query, authority and path.
  std::string_view rest = text;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    out.has_fragment = true;
    out.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t end = rest.find_first_of(":/?");
      end != std::string_view::npos && rest[end] == ':') {
    if (end == 0) return Error(std::string(kMissingScheme));
    const std::string_view scheme = rest.substr(0, end);
    // Section 4.2: a relative path's first segment holds no ':'.
    if (!IsScheme(scheme)) return Error(std::string(kColonInFirstSegment));
    for (char ch : scheme) {
      out.scheme += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    rest.remove_prefix(end + 1);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    out.has_query = true;
    out.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    out.has_authority = true;
    if (Error error = ParseAuthority(rest.substr(0, slash), out, password)) return error;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (out.host.empty() && out.scheme == kHttpScheme) return Error(std::string(kMissingHost));
  }
  out.path = rest;
  return Error();
}

}  // namespace

Error ParseUrlReference(std::string_view text, Url& out) {
  std::string_view password;
  return Parse(text, out, password);
}

std::string RedactedAsGiven(std::string_view text) {
  Url url;
  std::string_view password;
  if (Parse(text, url, password) || !url.user_info || !url.user_info->password) {
    return std::string(text);
  }
  const auto at = static_cast<std::size_t>(password.data() - text.data());
  std::string out(text.substr(0, at));
  out += kRedactedPassword;
  out += text.substr(at + password.size());
  return out;
}

Url ResolveReference(const Url& base, const Url& ref) {
  Url target;
  if (!ref.scheme.empty()) {
    target = ref;
    target.path = RemoveDotSegments(ref.path);
    return target;
  }
  if (ref.has_authority) {
    target = ref;
    target.path = RemoveDotSegments(ref.path);
  } else {
    CopyAuthority(base, target);
    if (ref.path.empty()) {
      target.path = base.path;
      target.has_query = ref.has_query || base.has_query;
      target.query = ref.has_query ? ref.query : base.query;
    } else {
      target.path = ref.path.starts_with("/") ? RemoveDotSegments(ref.path)
                                              : RemoveDotSegments(Merge(base, ref.path));
      target.has_query = ref.has_query;
      target.query = ref.query;
    }
    target.has_fragment = ref.has_fragment;
    target.fragment = ref.fragment;
  }
  target.scheme = base.scheme;
  return target;
}

std::string RequestTarget(const Url& url) {
  std::string out;
  if (url.path.empty()) out += '/';
  AppendEscaped(out, url.path, Part::kPath);
  if (url.has_query) {
    out += '?';
    AppendEscaped(out, url.query, Part::kQuery);
  }
  return out;
}

std::string HostField(const Url& url) {
  std::string out;
  AppendHostField(out, url);
  return out;
}

std::string ToString(const Url& url) { return WriteOut(url, false); }

std::string Redacted(const Url& url) { return WriteOut(url, true); }

std::string QuoteLiteral(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (IsControl(c)) {
            out += "\\x";
            AppendHex(out, c, 2, kHexLower);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(text.substr(i), cp);
    if (len == 0) {
      out += "\\x";
      AppendHex(out, c, 2, kHexLower);
      ++i;
      continue;
    }
    if (!IsUnprintable(cp)) {
      out.append(text.substr(i, len));
    } else if (cp <= 0xffff) {
      out += "\\u";
      AppendHex(out, cp, 4, kHexLower);
    } else {
      out += "\\U";
      AppendHex(out, cp, 8, kHexLower);
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace qrc
