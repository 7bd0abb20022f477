#include "task_submission.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client_policies.h"
#include "gzip_reader.h"
#include "http_answer.h"
#include "platform/platform.h"
#include "texts.h"
#include "url.h"

namespace qrc {
namespace {

// The fixed endpoint: plain HTTP on the loopback host, by name.
constexpr std::string_view kEndpointUrl = "http://localhost:12346/tasks";
constexpr std::uint16_t kDefaultHttpPort = 80;

constexpr std::string_view kUserAgent = "QuorvexRobotCli/1.0";
constexpr std::string_view kContentType = "application/json";
constexpr std::string_view kAcceptEncoding = "gzip";

// One request of the exchange: the first POST, or one that a redirect asks for.
struct Request {
  Url url;
  bool post = true;                    // POST with the body, else GET without one
  std::optional<std::string> referer;  // the URL of the request that was answered
};

Error TransportFailure(std::string_view url_text, std::string_view cause) {
  return Error(texts::TransportFailure(url_text, cause));
}

Error TransportFailure(const Url& url, std::string_view cause) {
  return TransportFailure(Redacted(url), cause);
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

// The request as written on the connection. Fields in this order: Host, User-Agent,
// Content-Length (requests with a body only), Content-Type, Referer (redirected requests only),
// Accept-Encoding.
std::string WriteRequest(const Request& request, std::string_view payload) {
  std::string out;
  out.reserve(256 + payload.size());
  out += request.post ? "POST " : "GET ";
  out += RequestTarget(request.url);
  out += " HTTP/1.1\r\n";
  AppendField(out, "Host", HostField(request.url));
  AppendField(out, "User-Agent", kUserAgent);
  if (request.post) AppendField(out, "Content-Length", std::to_string(payload.size()));
  AppendField(out, "Content-Type", kContentType);
  if (request.referer) AppendField(out, "Referer", *request.referer);
  AppendField(out, "Accept-Encoding", kAcceptEncoding);
  out += "\r\n";
  if (request.post) out += payload;
  return out;
}

// A Referer never carries user information or a fragment (RFC 9110 section 10.1.3).
std::string RefererFor(const Url& url) {
  Url referer = url;
  referer.user_info.reset();
  referer.has_fragment = false;
  referer.fragment.clear();
  return ToString(referer);
}

std::uint16_t PortOf(const Url& url) {
  if (url.port.empty()) return kDefaultHttpPort;
  return static_cast<std::uint16_t>(std::stoul(url.port));  // the parser admits 0..65535 only
}

// The body of an answer as the exchange reads it: decompressed on the fly when the answer says
// gzip, through `gzip`. Such an answer then counts as having neither "Content-Encoding" nor
// "Content-Length".
ByteReader& ReadableBody(http::AnswerReader& answer, const http::AnswerHead& head,
                         std::optional<GzipReader>& gzip) {
  if (!policy::IsGzipEncoded(head.content_encoding)) return answer.Body();
  return gzip.emplace(answer.Body());
}

// Reads and drops what a redirect answer's body holds, up to the discard limit (of decompressed
// bytes when it is compressed), so that the service sees its answer taken before the connection
// is closed. A larger declared length is not waited for.
void DiscardRedirectBody(http::AnswerReader& answer, const http::AnswerHead& head) {
  std::optional<GzipReader> gzip;
  ByteReader& body = ReadableBody(answer, head, gzip);
  if (!gzip && head.framing == http::Framing::kLength &&
      head.content_length > policy::kRedirectBodyDiscardBytes) {
    return;
  }
  char sink[policy::kRedirectBodyDiscardBytes];
  std::size_t total = 0;
  while (total < sizeof sink) {
    Error ignored;
    std::size_t n = body.Read(sink + total, sizeof sink - total, ignored);
    if (n == 0) return;
    total += n;
  }
}

// Sends one request on a new connection and reads the head of its answer.
Error Exchange(const platform::Dialer& dial, const policy::EnvironmentLookup& environment,
               const Request& request, std::string_view payload,
               std::unique_ptr<platform::Connection>& connection,
               std::unique_ptr<http::AnswerReader>& answer, http::AnswerHead& head) {
  if (Error e = policy::CheckProxyEnvironment(environment)) {
    return TransportFailure(request.url, e.text());
  }
  if (Error e = dial(request.url.host, PortOf(request.url), connection)) {
    return TransportFailure(request.url, e.text());
  }
  const std::string bytes = WriteRequest(request, payload);
  if (Error e = connection->WriteAll(bytes.data(), bytes.size())) {
    return TransportFailure(request.url, e.text());
  }
  answer = std::make_unique<http::AnswerReader>(*connection);
  if (Error e = answer->ReadHead(head)) return TransportFailure(request.url, e.text());
  return Error();
}

// Decodes the last answer's body into the record that its status chooses, on this thread. The
// status is never a failure by itself.
Error Classify(http::AnswerReader& answer, const http::AnswerHead& head, TaskResult& result,
               TasksError& task_error) {
  if (head.status == 204) return Error();
  std::optional<GzipReader> gzip;
  ByteReader& body = ReadableBody(answer, head, gzip);
  if (head.status >= 200 && head.status <= 299) return DecodeAnswerBody(body, result);
  return DecodeAnswerBody(body, task_error);
}

}  // namespace

Error SubmitTask(const TasksRequest& body, TaskResult& result, TasksError& task_error,
                 const platform::Dialer& dial, const policy::EnvironmentLookup& environment) {
  const std::string payload = EncodeRequestBody(body);

  Request request;
  if (Error e = ParseUrlReference(kEndpointUrl, request.url)) {
    return TransportFailure(kEndpointUrl, e.text());  // cannot happen: the endpoint is fixed
  }

  for (int redirects = 0;;) {
    std::unique_ptr<platform::Connection> connection;
    std::unique_ptr<http::AnswerReader> answer;
    http::AnswerHead head;
    if (Error e = Exchange(dial, environment, request, payload, connection, answer, head)) return e;

    const policy::RedirectAction action = policy::DecideRedirect(head.status, head.location);
    if (action == policy::RedirectAction::kNotFollowed) {
      return Classify(*answer, head, result, task_error);
    }
    if (action == policy::RedirectAction::kFailMissingLocation) {
      return TransportFailure(request.url, texts::MissingLocation(head.status));
    }

    Url reference;
    if (Error e = ParseUrlReference(*head.location, reference)) {
      return TransportFailure(request.url, texts::BadLocation(*head.location, e.text()));
    }
    DiscardRedirectBody(*answer, head);
    answer.reset();
    connection.reset();  // closed before anything else goes out

    if (++redirects == policy::kMaxRedirects) {
      // Named as received, but for a password: a secret is never shown.
      return TransportFailure(RedactedAsGiven(*head.location),
                              texts::RedirectLimit(policy::kMaxRedirects));
    }

    Request next;
    next.url = ResolveReference(request.url, reference);
    // 307 and 308 repeat the request that was answered: after a 303 has turned it into a GET, the
    // body is not sent again (RFC 9110 section 15.4.8).
    next.post = action == policy::RedirectAction::kFollowSameRequest && request.post;
    next.referer = RefererFor(request.url);
    // Only plain HTTP is spoken: another scheme fails here rather than being followed half-way.
    if (next.url.scheme != "http") {
      return TransportFailure(next.url, texts::UnsupportedScheme(next.url.scheme));
    }
    if (!next.url.has_authority || next.url.host.empty()) {
      return TransportFailure(next.url, texts::kNoHostInUrl);
    }
    request = std::move(next);
  }
}

std::string_view OutcomeLine(const Error& err, const TasksError& task_error) {
  if (err) return err.text();
  if (!task_error.Code.empty()) return task_error.Code;
  return texts::kSucceeded;
}

}  // namespace qrc
