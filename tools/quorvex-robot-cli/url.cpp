// The parser is strict about what could change the meaning of a URL (control bytes, bad escapes,
// hosts, ports) and lenient about what servers write sloppily (spaces, non-ASCII bytes, '"', '<',
// '|' and the like in paths, queries and fragments); the written-out forms escape all of those.
#include "url.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ascii.h"
#include "texts.h"
#include "utf8.h"

namespace qrc {
namespace {

// The one scheme whose authority must name a host (RFC 9110 section 4.2.1).
constexpr std::string_view kHttpScheme = "http";

constexpr unsigned kMaxPort = 65535;

// Character classes, RFC 3986 section 2.
bool IsUnreserved(unsigned char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool IsEscapeAt(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && s[i] == '%' && IsHexDigit(s[i + 1]) && IsHexDigit(s[i + 2]);
}

// The character at the start of `s` for a message: its UTF-8 sequence, or its one byte.
std::string_view CharacterAt(std::string_view s) {
  char32_t cp = 0;
  const std::size_t len = DecodeUtf8(s, cp);
  return s.substr(0, len == 0 ? 1 : len);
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

// Decimal digits only (none at all too), their value at most `max`.
bool IsDecimalAtMost(std::string_view s, unsigned max) {
  unsigned value = 0;
  for (char ch : s) {
    if (!IsDigit(ch)) return false;
    value = value * 10 + static_cast<unsigned>(ch - '0');
    if (value > max) return false;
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
    if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0') ||
        !IsDecimalAtMost(octet, 255)) {
      return false;
    }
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
      if (!IsHexDigit(ch)) return false;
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
      if (!IsHexDigit(s[i])) return false;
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
    if (close == std::string_view::npos) return Error(std::string(texts::kUrlMissingBracket));
    const std::string_view literal = authority.substr(1, close - 1);
    if (!IsIpLiteral(literal)) return Error(texts::BadIpLiteral(literal));
    out.host = literal;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Error(texts::BadAfterIpLiteral(CharacterAt(after)));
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
        return Error(texts::BadHostCharacter(CharacterAt(host.substr(i))));
      }
    }
    out.host = host;
  }
  if (!IsDecimalAtMost(port, kMaxPort)) return Error(texts::BadPort(port));
  out.port = port;
  return Error();
}

// --- Resolution, RFC 3986 section 5.2 ---

// Section 5.2.3.
std::string Merge(const Url& base, std::string_view ref_path) {
  if (base.has_authority && base.path.empty()) return std::string("/").append(ref_path);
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

// Every byte that may not stand for itself in `part` as %XX (upper-case hex digits). Valid %XX
// escapes are kept as written (section 2.4: they must not be escaped again).
void AppendEscaped(std::string& out, std::string_view text, Part part) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%' ? IsEscapeAt(text, i) : StandsForItself(part, c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      AppendHex(out, c, 2, true);
    }
  }
}

// The path and "?query" when a query was given.
void AppendPathAndQuery(std::string& out, const Url& url) {
  AppendEscaped(out, url.path, Part::kPath);
  if (url.has_query) {
    out += '?';
    AppendEscaped(out, url.query, Part::kQuery);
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
          out += texts::kRedactedPassword;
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
  AppendPathAndQuery(out, url);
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
    if (IsControl(static_cast<unsigned char>(ch))) {
      return Error(std::string(texts::kUrlControlCharacter));
    }
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && !IsEscapeAt(text, i)) {
      return Error(texts::BadUrlEscape(text.substr(i, 3)));
    }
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
    if (end == 0) return Error(std::string(texts::kUrlMissingScheme));
    const std::string_view scheme = rest.substr(0, end);
    // Section 4.2: a relative path's first segment holds no ':'.
    if (!IsScheme(scheme)) return Error(std::string(texts::kUrlColonInFirstSegment));
    for (char ch : scheme) {
      out.scheme += LowerAscii(ch);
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
    if (out.host.empty() && out.scheme == kHttpScheme) {
      return Error(std::string(texts::kUrlMissingHost));
    }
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
  out += texts::kRedactedPassword;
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
    target.has_authority = base.has_authority;
    target.user_info = base.user_info;
    target.host = base.host;
    target.port = base.port;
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
  AppendPathAndQuery(out, url);
  return out;
}

std::string HostField(const Url& url) {
  std::string out;
  AppendHostField(out, url);
  return out;
}

std::string ToString(const Url& url) { return WriteOut(url, false); }

std::string Redacted(const Url& url) { return WriteOut(url, true); }

}  // namespace qrc
