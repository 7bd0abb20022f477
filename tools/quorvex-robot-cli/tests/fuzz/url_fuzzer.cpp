// Fuzz target for URL references: the input is a "Location" value. When it parses, it is
// resolved against the endpoint; every written-out form that can reach the wire holds only
// printable ASCII without spaces and without the bytes that may stand nowhere in a URI
// (" < > \ ^ ` { | }), and writing out, parsing again and resolving again change
// nothing; redacting the text as given changes its password alone. Parse messages and
// QuoteLiteral output are one line of valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "quoting.h"
#include "url.h"

namespace qrc::fuzz {
namespace {

// The base that the exchange resolves a Location against: the tool's endpoint
// (task_submission.cpp), stated here as the realistic base; any base would serve.
constexpr std::string_view kEndpoint = "http://localhost:12346/tasks";

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every '%' begins a %XX escape.
bool EscapesValid(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))) return false;
  }
  return true;
}

// What may go on a request line or into a Host field: printable ASCII, no space, and none of the
// bytes that RFC 3986 allows nowhere in a URI.
void CheckWireForm(const char* what, std::string_view s) {
  for (const char c : s) {
    Check(c > 0x20 && c < 0x7F, what, s);
    Check(std::string_view("\"<>\\^`{|}").find(c) == std::string_view::npos, what, s);
  }
  Check(EscapesValid(s), "a written-out form holds a bad escape", s);
}

// A text fit for a message: one line of valid UTF-8 holding no control character, C1 control,
// nor line or paragraph separator.
void CheckMessageText(const char* what, std::string_view s) {
  Check(IsValidUtf8(s), what, s);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    Check(c >= 0x20 && c != 0x7F, what, s);
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      Check(next < 0x80 || next > 0x9F, what, s);
    }
    if (c == 0xE2 && s.substr(i, 3) >= "\xE2\x80\xA8" && s.substr(i, 3) <= "\xE2\x80\xA9") {
      Fail(what, s);
    }
  }
}

void CheckParsedParts(const Url& url) {
  Check(url.scheme.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos,
        "scheme not in lower case", url.scheme);
  const std::string user = url.user_info ? url.user_info->user : "";
  const std::string password = url.user_info ? url.user_info->password.value_or("") : "";
  for (const std::string* part : {&url.scheme, &user, &password, &url.host, &url.port, &url.path,
                                  &url.query, &url.fragment}) {
    for (const char c : *part) {
      Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "control byte in a parsed part",
            *part);
    }
    Check(EscapesValid(*part), "bad escape in a parsed part", *part);
  }
  Check(url.port.find_first_not_of("0123456789") == std::string::npos, "port not decimal");
}

void CheckWrittenOut(const Url& url) {
  CheckWireForm("ToString holds a byte that may not stand in a URI", ToString(url));
  CheckWireForm("Redacted holds a byte that may not stand in a URI", Redacted(url));
  const std::string target = RequestTarget(url);
  CheckWireForm("RequestTarget holds a byte that may not stand in a URI", target);
  Check(target.find('#') == std::string::npos, "RequestTarget holds a fragment", target);
  const std::string host = HostField(url);
  CheckWireForm("HostField holds a byte that may not stand in a URI", host);
  Check(host.find_first_of("/?#@") == std::string::npos, "HostField holds a delimiter", host);
}

}  // namespace
}  // namespace qrc::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qrc;
  using namespace qrc::fuzz;
  const std::string_view text = AsView(data, size);

  const std::string quoted = QuoteLiteral(text);
  Check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "not in quotes");
  CheckMessageText("QuoteLiteral output is not one clean line of UTF-8", quoted);

  Url base;
  Check(ParseUrlReference(kEndpoint, base).ok(), "the endpoint does not parse");
  Url ref;
  if (Error error = ParseUrlReference(text, ref)) {
    CheckMessageText("parse message is not one clean line of UTF-8", error.text());
    return 0;
  }
  CheckParsedParts(ref);
  CheckWrittenOut(ref);

  // Named as received in a failure, the reference reads back the same but for its password.
  Url redacted;
  const std::string as_given = RedactedAsGiven(text);
  Check(ParseUrlReference(as_given, redacted).ok(), "the redacted text does not parse", as_given);
  Url expected = ref;
  if (expected.user_info && expected.user_info->password) expected.user_info->password = "***";
  Check(redacted == expected, "redacting changed more than the password", as_given);
  const Url target = ResolveReference(base, ref);
  CheckParsedParts(target);
  CheckWrittenOut(target);
  const std::string written = ToString(target);

  // An empty reference gives the base back, less its fragment (RFC 3986 5.2.2).
  Url unfragmented = target;
  unfragmented.has_fragment = false;
  unfragmented.fragment.clear();
  Check(ToString(ResolveReference(target, Url{})) == ToString(unfragmented),
        "resolving an empty reference changed the URL", written);

  // A URL with an authority but no host is refused before any request; the rest must read back
  // as written.
  if (target.has_authority && target.host.empty()) return 0;
  Url reparsed;
  const Error reparse_error = ParseUrlReference(written, reparsed);
  Check(reparse_error.ok(), "the written-out URL does not parse", reparse_error.text());
  Check(ToString(reparsed) == written, "writing out is not stable", written);
  const Url again = ResolveReference(base, reparsed);
  Check(ToString(again) == written, "resolving again changed the URL", written);
  Check(RequestTarget(again) == RequestTarget(target), "request target changed on reparse",
        written);
  Check(HostField(again) == HostField(target), "host changed on reparse", written);
  return 0;
}
