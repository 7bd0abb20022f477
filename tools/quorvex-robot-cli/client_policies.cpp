#include "client_policies.h"

#include "ascii.h"
#include "texts.h"
#include "url.h"

namespace qrc::policy {
namespace {

std::optional<std::string> NonEmpty(const EnvironmentLookup& environment, const char* name) {
  std::optional<std::string> value = environment(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// A proxy setting counts only when it reads as a proxy address: a URL with a proxy scheme and a
// host, or a bare "host[:port]", which is taken as http.
bool IsProxyAddress(const std::string& value) {
  const bool has_scheme = value.find("://") != std::string::npos;
  Url url;
  if (ParseUrlReference(has_scheme ? value : "http://" + value, url)) return false;
  if (!url.has_authority || url.host.empty()) return false;
  return url.scheme == "http" || url.scheme == "https" || url.scheme == "socks5" ||
         url.scheme == "socks5h";
}

}  // namespace

Error CheckProxyEnvironment(const EnvironmentLookup& environment) {
  std::optional<std::string> proxy = NonEmpty(environment, "HTTP_PROXY");
  if (!proxy) proxy = NonEmpty(environment, "http_proxy");
  if (!proxy || !IsProxyAddress(*proxy)) return Error();
  if (NonEmpty(environment, "REQUEST_METHOD")) return Error(std::string(texts::kCgiProxyRefusal));
  return Error();  // the loopback host is exempt from every proxy
}

RedirectAction DecideRedirect(int status, const std::optional<std::string>& location) {
  const bool has_location = location && !location->empty();
  switch (status) {
    case 301:
    case 302:
    case 303:
      return has_location ? RedirectAction::kFollowAsGet : RedirectAction::kFailMissingLocation;
    case 307:
    case 308:
      return has_location ? RedirectAction::kFollowSameRequest : RedirectAction::kNotFollowed;
    default:
      return RedirectAction::kNotFollowed;
  }
}

bool IsGzipEncoded(const std::optional<std::string>& content_encoding) {
  return content_encoding && EqualsIgnoringAsciiCase(*content_encoding, "gzip");
}

}  // namespace qrc::policy
