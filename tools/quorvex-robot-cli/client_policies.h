// The client's policies around one request: the proxy decision made before connecting, which
// redirect answers are followed and how, and which answers are decompressed. Pure decisions: no
// I/O, no connection; the exchange (task_submission.cpp) carries them out.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace qrc::policy {

// Redirect limits, each tied to what it produces.
inline constexpr int kMaxRedirects = 10;  // the tenth redirect answer: "stopped after 10 redirects"
inline constexpr std::size_t kRedirectBodyDiscardBytes = 2048;  // read and dropped before closing

// Looks up one environment variable; nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char*)>;

// The proxy decision for a plain-HTTP request to the loopback endpoint. The endpoint is always
// reached directly; the only effect of the proxy variables is the refusal returned when an HTTP
// proxy is set (HTTP_PROXY, else http_proxy, parsing as a proxy address) in a CGI environment
// (REQUEST_METHOD non-empty), where a client's request header could have set it.
// The error is the cause part of the transport form.
Error CheckProxyEnvironment(const EnvironmentLookup& environment);

enum class RedirectAction {
  kNotFollowed,          // the answer is the last one
  kFailMissingLocation,  // 301, 302, 303 without "Location"
  kFollowAsGet,          // 301, 302, 303: GET the new target, no body
  kFollowSameRequest,    // 307, 308: repeat the answered request, method and body
};

// The rule for an answer with `status` and the "Location" value `location` (blanks around it
// trimmed). An empty value names no new target: it counts as no "Location" at all.
RedirectAction DecideRedirect(int status, const std::optional<std::string>& location);

// True when the answer's "Content-Encoding" says gzip, in any letter case.
bool IsGzipEncoded(const std::optional<std::string>& content_encoding);

}  // namespace qrc::policy
