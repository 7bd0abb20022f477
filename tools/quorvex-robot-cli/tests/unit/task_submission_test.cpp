// SubmitTask over scripted connections: the service's answers given as bytes, whole and one byte
// per read, and for each case the line that the entry prints, the requests written on each
// connection and where they were dialed; for redirects, how much of the answer's body was read
// before its connection was closed.
#include "task_submission.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "scripted_dialer.h"
#include "test_readers.h"

namespace qrc {
namespace {

using testing::ConnectionScript;
using testing::ScriptedDialer;

constexpr std::string_view kEndpoint = "http://localhost:12346/tasks";

const std::string kPost =
    "POST /tasks HTTP/1.1\r\n"
    "Host: localhost:12346\r\n"
    "User-Agent: QuorvexRobotCli/1.0\r\n"
    "Content-Length: 41\r\n"
    "Content-Type: application/json\r\n"
    "Accept-Encoding: gzip\r\n"
    "\r\n"
    "{\"spkgCode\":\"abc\",\"ignoreCallout\":false}\n";

// A redirected request: a GET without a body, or the POST repeated with it.
std::string Redirected(bool post, std::string_view target, std::string_view host,
                       std::string_view referer) {
  std::string out = std::string(post ? "POST " : "GET ") + std::string(target) + " HTTP/1.1\r\n";
  out += "Host: " + std::string(host) + "\r\nUser-Agent: QuorvexRobotCli/1.0\r\n";
  if (post) out += "Content-Length: 41\r\n";
  out += "Content-Type: application/json\r\nReferer: " + std::string(referer) + "\r\n";
  out += "Accept-Encoding: gzip\r\n\r\n";
  if (post) out += "{\"spkgCode\":\"abc\",\"ignoreCallout\":false}\n";
  return out;
}

std::string Get(std::string_view target, std::string_view referer = kEndpoint) {
  return Redirected(false, target, "localhost:12346", referer);
}

// {"code":"Z9"}, gzip-compressed.
const std::string kGzipCode(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x4a\xce\x4f\x49\x55\xb2\x52\x8a\xb2\x54\xaa"
    "\x05\x00\x13\x1b\xd3\x96\x0d\x00\x00\x00",
    33);

const std::string kHead302 = "HTTP/1.1 302 Found\r\nLocation: /next\r\n";

ConnectionScript Answer(std::string bytes) { return {.answer = std::move(bytes)}; }

struct Row {
  std::string name;
  std::vector<ConnectionScript> connections;
  std::string line;                   // what the entry prints
  std::vector<std::string> requests;  // written on each dial, in order ("" when none was)
  std::vector<std::string> dialed{};  // "host:port" of each dial; empty: all to the endpoint
  // Read one byte at a time: the bytes of the first answer read when its connection closed.
  std::optional<std::size_t> first_answer_read{};
};

std::vector<Row> Rows() {
  std::vector<Row> rows = {
      // Classification.
      {"204 with a body: nothing decoded",
       {Answer("HTTP/1.1 204 No Content\r\nContent-Length: 4\r\n\r\nnope")},
       "Succeeded",
       {kPost}},
      {"200 with a code: decoded into the result, not reported",
       {Answer("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"code\":\"X\"}")},
       "Succeeded",
       {kPost}},
      {"200 with an empty body",
       {Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")},
       "EOF",
       {kPost}},
      {"500 with a code", {Answer("HTTP/1.1 500 Oops\r\n\r\n{\"code\":\"E42\"}")}, "E42", {kPost}},
      {"500 without a code",
       {Answer("HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\n{}")},
       "Succeeded",
       {kPost}},
      {"404 chunked",
       {Answer("HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n"
               "5\r\n{\"cod\r\n8\r\ne\":\"E7\"}\r\n0\r\n\r\n")},
       "E7",
       {kPost}},
      {"304: no body, decoded into the error record",
       {Answer("HTTP/1.1 304 Not Modified\r\nContent-Length: 12\r\n\r\n")},
       "EOF",
       {kPost}},
      {"300 with Location: not followed",
       {Answer("HTTP/1.1 300 Choices\r\nLocation: /x\r\n\r\n{\"code\":\"M1\"}")},
       "M1",
       {kPost}},
      {"307 without Location: not followed",
       {Answer("HTTP/1.1 307 Temporary Redirect\r\n\r\n{\"code\":\"N\"}")},
       "N",
       {kPost}},
      {"gzip in capitals",
       {Answer("HTTP/1.1 500 Oops\r\nContent-Encoding: GZIP\r\n\r\n" + kGzipCode)},
       "Z9",
       {kPost}},
      {"gzip announced, plain body",
       {Answer("HTTP/1.1 500 Oops\r\nContent-Encoding: gzip\r\n\r\n{\"code\":\"P\"}")},
       "gzip: invalid header",
       {kPost}},
      {"body cut short of its length",
       {Answer("HTTP/1.1 500 Oops\r\nContent-Length: 20\r\n\r\n{\"code\":")},
       "unexpected EOF",
       {kPost}},
      {"body read failure, unchanged",
       {{.answer = "HTTP/1.1 500 Oops\r\n\r\n{\"co", .read_failure = "read tcp: reset"}},
       "read tcp: reset",
       {kPost}},

      // Redirects.
      {"302 to a path: a GET with Referer, the small body read before closing",
       {Answer(kHead302 + "Content-Length: 5\r\n\r\nmoved"), Answer("HTTP/1.1 200 OK\r\n\r\n{}")},
       "Succeeded",
       {kPost, Get("/next")},
       {},
       kHead302.size() + 21 + 5},
      {"302 with a chunked gzip body: read to its end before closing",
       {Answer(kHead302 + "Transfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n21\r\n" +
               kGzipCode + "\r\n0\r\n\r\n"),
        Answer("HTTP/1.1 204 No Content\r\n\r\n")},
       "Succeeded",
       {kPost, Get("/next")},
       {},
       kHead302.size() + 54 + 4 + 33 + 7},
      {"302 declaring a body above 2048 bytes: not waited for",
       {Answer(kHead302 + "Content-Length: 2049\r\n\r\n" + std::string(2049, 'x')),
        Answer("HTTP/1.1 204 No Content\r\n\r\n")},
       "Succeeded",
       {kPost, Get("/next")},
       {},
       kHead302.size() + 24},
      {"302 with a body until close: 2048 bytes read, no more",
       {Answer(kHead302 + "\r\n" + std::string(3000, 'x')),
        Answer("HTTP/1.1 204 No Content\r\n\r\n")},
       "Succeeded",
       {kPost, Get("/next")},
       {},
       kHead302.size() + 2 + 2048},
      {"303 then 307: the GET is repeated, without a body",
       {Answer("HTTP/1.1 303 See Other\r\nLocation: /a\r\nContent-Length: 0\r\n\r\n"),
        Answer("HTTP/1.1 307 Temporary Redirect\r\nLocation: b\r\nContent-Length: 0\r\n\r\n"),
        Answer("HTTP/1.1 500 Oops\r\n\r\n{\"code\":\"G\"}")},
       "G",
       {kPost, Get("/a"), Get("/b", "http://localhost:12346/a")}},
      {"307 to another host and port: the POST repeated there with its body",
       {Answer("HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:8080/t2\r\n\r\n"),
        Answer("HTTP/1.1 500 Oops\r\n\r\n{\"code\":\"R\"}")},
       "R",
       {kPost, Redirected(true, "/t2", "127.0.0.1:8080", kEndpoint)},
       {"localhost:12346", "127.0.0.1:8080"}},
      {"301 without Location",
       {Answer("HTTP/1.1 301 Moved Permanently\r\nLocation:  \r\n\r\n")},
       "Post \"http://localhost:12346/tasks\": 301 response missing Location header",
       {kPost}},
      {"a Location that is no URL reference",
       {Answer("HTTP/1.1 302 Found\r\nLocation: http://[::1/x\r\n\r\n")},
       "Post \"http://localhost:12346/tasks\": failed to parse Location header "
       "\"http://[::1/x\": missing \"]\" in host",
       {kPost}},
      {"a redirect to https: not followed",
       {Answer("HTTP/1.1 302 Found\r\nLocation: https://localhost/x\r\n\r\n")},
       "Post \"https://localhost/x\": unsupported protocol scheme \"https\"",
       {kPost}},

      // Failures of the connection.
      {"dial failure",
       {{.dial_failure = "dial tcp [::1]:12346: Connection refused"}},
       "Post \"http://localhost:12346/tasks\": dial tcp [::1]:12346: Connection refused",
       {""}},
      {"dial failure after a redirect names the redirected URL",
       {Answer("HTTP/1.1 302 Found\r\nLocation: http://localhost:9/x\r\n\r\n"),
        {.dial_failure = "dial tcp 127.0.0.1:9: Connection refused"}},
       "Post \"http://localhost:9/x\": dial tcp 127.0.0.1:9: Connection refused",
       {kPost, ""},
       {"localhost:12346", "localhost:9"}},
      {"write failure",
       {{.answer = "HTTP/1.1 204 No Content\r\n\r\n", .write_failure = "write tcp: broken pipe"}},
       "Post \"http://localhost:12346/tasks\": write tcp: broken pipe",
       {""}},
      {"closed without an answer",
       {Answer("")},
       "Post \"http://localhost:12346/tasks\": EOF",
       {kPost}},
      {"closed inside the head",
       {Answer("HTTP/1.1 200 OK\r\n")},
       "Post \"http://localhost:12346/tasks\": unexpected EOF",
       {kPost}},
      {"reset before the head",
       {{.answer = "", .read_failure = "read tcp: connection reset by peer"}},
       "Post \"http://localhost:12346/tasks\": read tcp: connection reset by peer",
       {kPost}},
  };

  // Ten redirect answers: ten requests, then the tenth Location as received, its password hidden.
  Row limit{"the tenth redirect answer", {}, "", {kPost}};
  for (int i = 0; i < 10; ++i) {
    limit.connections.push_back(
        Answer("HTTP/1.1 302 Found\r\nLocation: http://u:pw@localhost:12346/loop\r\n"
               "Content-Length: 0\r\n\r\n"));
  }
  for (int i = 1; i < 10; ++i) {
    limit.requests.push_back(Get("/loop", i == 1 ? kEndpoint : "http://localhost:12346/loop"));
  }
  limit.line = "Post \"http://u:***@localhost:12346/loop\": stopped after 10 redirects";
  rows.push_back(std::move(limit));
  return rows;
}

TEST(SubmitTaskTest, ScriptedAnswersWholeAndByteByByte) {
  for (const Row& row : Rows()) {
    for (const std::size_t piece : {testing::kWhole, testing::kByteByByte}) {
      SCOPED_TRACE(row.name + (piece == testing::kWhole ? ", whole" : ", byte by byte"));
      ScriptedDialer dialer(row.connections, [piece](const ConnectionScript& script) {
        return std::make_unique<testing::ScriptedReader>(script.answer, piece, script.read_failure);
      });
      TasksRequest body;
      body.SpkgCode = "abc";
      TaskResult result;
      TasksError task_error;
      const Error err = SubmitTask(body, result, task_error, dialer.dialer());

      EXPECT_EQ(OutcomeLine(err, task_error), row.line);
      EXPECT_TRUE(result.Result.empty());
      const auto& dials = dialer.dials();
      ASSERT_EQ(dials.size(), row.requests.size());
      for (std::size_t i = 0; i < dials.size(); ++i) {
        SCOPED_TRACE("dial " + std::to_string(i));
        EXPECT_EQ(dials[i].written, row.requests[i]);
        const std::string dialed = dials[i].host + ":" + std::to_string(dials[i].port);
        EXPECT_EQ(dialed, row.dialed.empty() ? "localhost:12346" : row.dialed[i]);
        // Every connection made is closed before SubmitTask returns.
        EXPECT_EQ(dials[i].closed, !row.connections[i].dial_failure.has_value());
      }
      if (row.first_answer_read && piece == testing::kByteByByte) {
        EXPECT_EQ(dials[0].answer_read, *row.first_answer_read);
      }
    }
  }
}

}  // namespace
}  // namespace qrc
