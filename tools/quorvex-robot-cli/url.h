// URL references (RFC 3986): parsing, resolution against a base (section 5.2), and the written-out
// forms that go on the wire and into messages.
// Pure functions, no I/O. Does not decode percent escapes, normalise case beyond the scheme, or
// judge which schemes a caller may use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace qrc {

struct UserInfo {
  std::string user{};
  std::optional<std::string> password{};  // present when the user information holds a ':'

  bool operator==(const UserInfo&) const = default;
};

// One URL or relative reference, its parts as written (escapes not decoded). A parsed value holds
// no control byte and no '%' that does not begin a valid escape; it may hold spaces, non-ASCII
// bytes and the bytes " < > \ ^ ` { | } in user information, path, query and fragment, which every
// written-out form escapes (RFC 3986 section 2.1).
// Every member has a default, so that a Url can be written with designated initializers.
struct Url {
  std::string scheme{};        // lower-case; empty in a relative reference
  bool has_authority = false;  // "//" was given, even with an empty host
  std::optional<UserInfo> user_info{};
  std::string host{};  // a reg-name, IPv4 address or IP literal; a literal without its brackets
  std::string port{};  // decimal digits, at most 65535; empty: none
  std::string path{};
  bool has_query = false;  // "?" was given, even with an empty query
  std::string query{};
  bool has_fragment = false;
  std::string fragment{};

  bool operator==(const Url&) const = default;
};

// Parses `text` as a URL or relative reference (RFC 3986 section 4.1). On failure the error carries
// our one-line message and `out` holds nothing of use.
Error ParseUrlReference(std::string_view text, Url& out);

// The target URL of `ref` taken relative to `base` (RFC 3986 section 5.2.2, strict: a reference
// with a scheme keeps its own). A network-path reference such as "//" may yield an empty host.
Url ResolveReference(const Url& base, const Url& ref);

// The request target: the path ("/" when empty) and "?query" when a query was given; never the
// fragment.
std::string RequestTarget(const Url& url);

// "host" or "host:port" as in the URL; an IP literal in brackets.
std::string HostField(const Url& url);

// The URL written out (RFC 3986 section 5.3).
std::string ToString(const Url& url);

// As ToString, with a password written as "***".
std::string Redacted(const Url& url);

// `text`, a URL reference, exactly as given but for a password in its user information, which is
// written as "***". Text that does not parse as a URL reference comes back unchanged.
std::string RedactedAsGiven(std::string_view text);

}  // namespace qrc
