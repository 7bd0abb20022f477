// SubmitTask: encode the request, connect, write the request bytes, read the answer head, classify
// the answer by its status and decode its body into the record that the status chooses. The body
// is closed (the connection dropped) before returning, whatever was left unread.
// Failures of the exchange itself are wrapped here, once, into the transport form.
#include "task_submission.h"

#include <memory>
#include <string>
#include <string_view>

#include "http_answer.h"
#include "platform/platform.h"

namespace qrc {
namespace {

// The fixed endpoint: plain HTTP on the loopback host, by name.
constexpr std::string_view kHost = "localhost";
constexpr std::uint16_t kPort = 12346;
constexpr std::string_view kEndpointUrl = "http://localhost:12346/tasks";
constexpr std::string_view kMethod = "POST";
constexpr std::string_view kTarget = "/tasks";
constexpr std::string_view kOperationWord = "Post";  // the first request's method, as a word

constexpr std::string_view kUserAgent = "QuorvexRobotCli/1.0";
constexpr std::string_view kContentType = "application/json";

// "Post "<url>": <cause>": the text of every failure of the exchange itself.
Error TransportFailure(std::string_view url, std::string_view cause) {
  std::string text(kOperationWord);
  text += " \"";
  text += url;  // the endpoint holds nothing that needs escaping
  text += "\": ";
  text += cause;
  return Error(std::move(text));
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

std::string BuildRequest(std::string_view payload) {
  std::string request;
  request.reserve(256 + payload.size());
  request += kMethod;
  request += ' ';
  request += kTarget;
  request += " HTTP/1.1\r\n";
  std::string host_field(kHost);
  host_field += ':';
  host_field += std::to_string(kPort);
  AppendField(request, "Host", host_field);
  AppendField(request, "User-Agent", kUserAgent);
  AppendField(request, "Content-Length", std::to_string(payload.size()));
  AppendField(request, "Content-Type", kContentType);
  request += "\r\n";
  request += payload;
  return request;
}

}  // namespace

Error SubmitTask(const TasksRequest& body, TaskResult& result, TasksError& task_error) {
  const std::string payload = EncodeRequestBody(body);
  const std::string request = BuildRequest(payload);

  std::unique_ptr<platform::Connection> connection;
  if (Error e = platform::Dial(kHost, kPort, connection)) {
    return TransportFailure(kEndpointUrl, e.text());
  }
  if (Error e = connection->WriteAll(request.data(), request.size())) {
    return TransportFailure(kEndpointUrl, e.text());
  }

  http::AnswerReader answer(*connection);
  http::AnswerHead head;
  if (Error e = answer.ReadHead(head)) return TransportFailure(kEndpointUrl, e.text());

  // The status only chooses the record; it is never a failure by itself. Leaving this scope
  // closes the connection, which discards whatever of the body was not read.
  if (head.status == 204) return Error();
  if (head.status >= 200 && head.status <= 299) return DecodeAnswerBody(answer.Body(), result);
  return DecodeAnswerBody(answer.Body(), task_error);
}

}  // namespace qrc
