// End-to-end cases: the real binary against the scripted service on port 12346. Each table row
// reads like a golden file: the canned answer, the argument, the exact request bytes and the one
// line expected. Every run, in the table or not, must print exactly one line ending in LF, write
// nothing on standard error and exit with status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "scripted_service.h"
#include "tool_process.h"

namespace qrc::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kTool = QRC_TOOL_PATH;

// Long enough for any run that should end by itself; a run still going then is a failure.
constexpr milliseconds kRunLimit = seconds(10);

// --- What the tool sends -------------------------------------------------------------------------

// The exact request for a body of these bytes: the one place that lists the header fields, their
// values and their order.
std::string Post(std::string_view body) {
  return "POST /tasks HTTP/1.1\r\n"
         "Host: localhost:12346\r\n"
         "User-Agent: QuorvexRobotCli/1.0\r\n"
         "Content-Length: " +
         std::to_string(body.size()) +
         "\r\n"
         "Content-Type: application/json\r\n"
         "Accept-Encoding: gzip\r\n"
         "\r\n" +
         std::string(body);
}

constexpr std::string_view kAbcBody = "{\"spkgCode\":\"abc\",\"ignoreCallout\":false}\n";

// --- What the service answers --------------------------------------------------------------------

// A complete answer whose body is framed by Content-Length.
std::string Answer(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// The chunks of a chunked body, each with its size line, then the last chunk when `last`.
std::string Chunks(std::vector<std::string_view> chunks, bool last = true) {
  std::string out;
  char size[32];
  for (std::string_view c : chunks) {
    std::snprintf(size, sizeof size, "%zx\r\n", c.size());
    out += size + std::string(c) + "\r\n";
  }
  if (last) out += "0\r\n\r\n";
  return out;
}

// An answer head of exactly `total` bytes, from `start` (status line and fields) to the empty
// line, made up to size by one padding field.
std::vector<Step> HeadOfSize(std::size_t total, const std::string& start) {
  const std::string name = "X-Padding: ";
  return {Send(start + name), Fill('a', total - start.size() - name.size() - 4), Send("\r\n\r\n")};
}

std::vector<Step> Then(std::vector<Step> first, std::vector<Step> second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

constexpr std::size_t kMaxHeadBytes = 10485760;
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The service's script for a run: one connection, its request read, then these steps.
std::vector<ConnectionScript> OneConnection(std::vector<Step> steps) {
  return {ConnectionScript{true, std::move(steps)}};
}

// --- The line printed ----------------------------------------------------------------------------

const std::string kTransport = "Post \"http://localhost:12346/tasks\": ";
const std::string kUsage = "Use QuorvexRobotCli [spkgName]";

struct Line {
  std::vector<std::string> any_of;  // the line, LF excluded, is one of these
  bool own_cause = false;           // or: the transport form with a cause of the tool's own
};

Line Prints(std::string text) { return {{std::move(text)}}; }
Line Transport(const std::string& cause) { return Prints(kTransport + cause); }
// The wording of a malformed-answer failure is the tool's own; only its form is fixed.
Line TransportWithOwnCause() { return {{}, true}; }

// --- The table -----------------------------------------------------------------------------------

struct Row {
  std::string name{};
  std::vector<std::string> args{};
  bool listening = true;  // false: the port is held bound but closed, so connecting is refused
  std::vector<ConnectionScript> service{};
  std::optional<std::string> request{};  // the bytes of the one connection; nullopt: none made
  Line line{};
};

std::vector<Row> Rows() {
  const std::string abc = Post(kAbcBody);
  const std::string e42 = R"({"code":"E42"})";
  const std::string e500 = "HTTP/1.1 500 Internal Server Error\r\n";
  return {
      // The command line.
      {.name = "NoArgumentPrintsUsage", .args = {}, .request = {}, .line = Prints(kUsage)},
      {.name = "TwoArgumentsPrintUsage",
       .args = {"abc", "def"},
       .request = {},
       .line = Prints(kUsage)},
      {.name = "EmptyArgumentLeavesOutTheCode",
       .args = {""},
       .service = OneConnection({Send(Answer("500 Internal Server Error", e42))}),
       .request = Post("{\"ignoreCallout\":false}\n"),
       .line = Prints("E42")},
      {.name = "OptionLookalikeIsAPackageCode",
       .args = {"-h"},
       .service = OneConnection({Send(Answer("200 OK", R"({"status":"queued"})"))}),
       .request = Post("{\"spkgCode\":\"-h\",\"ignoreCallout\":false}\n"),
       .line = Prints("Succeeded")},
      {.name = "Utf8CodeTravelsAsItsBytes",
       .args = {"\xC3\xA9"},
       .service = OneConnection({Send(Answer("200 OK", R"({"status":"queued"})"))}),
       .request = Post("{\"spkgCode\":\"\xC3\xA9\",\"ignoreCallout\":false}\n"),
       .line = Prints("Succeeded")},
      {.name = "CodeWithSpaceAndMarkupIsEscaped",
       .args = {"R&D <1>"},
       .service = OneConnection({Send(Answer("204 No Content", ""))}),
       .request = Post("{\"spkgCode\":\"R\\u0026D \\u003c1\\u003e\",\"ignoreCallout\":false}\n"),
       .line = Prints("Succeeded")},

      // Classification by status.
      {.name = "NoContent",
       .args = {"abc"},
       .service = OneConnection({Send("HTTP/1.1 204 No Content\r\n\r\n")}),
       .request = abc,
       .line = Prints("Succeeded")},
      {.name = "NoContentDeclaringABodyIsNotDecoded",
       .args = {"abc"},
       .service = OneConnection({Send("HTTP/1.1 204 No Content\r\nContent-Length: 13\r\n\r\n"
                                      R"({"code":"E1"})")}),
       .request = abc,
       .line = Prints("Succeeded")},
      {.name = "OkWithCodeSucceeds",
       .args = {"abc"},
       .service = OneConnection({Send(Answer("200 OK", R"({"code":"X"})"))}),
       .request = abc,
       .line = Prints("Succeeded")},
      {.name = "AcceptedWithoutCodeSucceeds",
       .args = {"abc"},
       .service = OneConnection({Send(Answer("202 Accepted", R"({"status":"queued"})"))}),
       .request = abc,
       .line = Prints("Succeeded")},
      {.name = "Status299IsSuccess",
       .args = {"abc"},
       .service = OneConnection({Send(Answer("299 Whatever", R"({"code":"X"})"))}),
       .request = abc,
       .line = Prints("Succeeded")},
      {.name = "OkWithEmptyBody",
       .args = {"abc"},
       .service = OneConnection({Send(Answer("200 OK", ""))}),
       .request = abc,
       .line = Prints("EOF")},
      {.name = "ServerErrorWithCode",
       .args = {"abc"},
       .service = OneConnection({Send(Answer("500 Internal Server Error", e42))}),
       .request = abc,
       .line = Prints("E42")},
      {.name = "NotFoundWithCode",
       .args = {"abc"},
       .service = OneConnection({Send(Answer("404 Not Found", R"({"code":"E404"})"))}),
       .request = abc,
       .line = Prints("E404")},
      {.name = "ServerErrorWithEmptyObjectSucceeds",
       .args = {"abc"},
       .service = OneConnection({Send(Answer("500 Internal Server Error", "{}"))}),
       .request = abc,
       .line = Prints("Succeeded")},
      {.name = "ServerErrorWithEmptyBody",
       .args = {"abc"},
       .service = OneConnection({Send(Answer("500 Internal Server Error", ""))}),
       .request = abc,
       .line = Prints("EOF")},
      {.name = "ServerErrorWithNumericCode",
       .args = {"abc"},
       .service = OneConnection({Send(Answer("500 Internal Server Error", R"({"code":42})"))}),
       .request = abc,
       .line = Prints("type mismatch: JSON number at TasksError.code, expected text")},
      {.name = "SwitchingProtocolsIsAnError",
       .args = {"abc"},
       .service =
           OneConnection({Send(Answer("101 Switching Protocols", R"({"code":"E101"})")), Close()}),
       .request = abc,
       .line = Prints("E101")},
      {.name = "MultipleChoicesIsNotFollowed",
       .args = {"abc"},
       .service = OneConnection({Send(Answer("300 Multiple Choices", R"({"code":"E300"})"))}),
       .request = abc,
       .line = Prints("E300")},
      {.name = "NotModifiedHasNoBody",
       .args = {"abc"},
       .service = OneConnection({Send("HTTP/1.1 304 Not Modified\r\n\r\n")}),
       .request = abc,
       .line = Prints("EOF")},
      {.name = "NotModifiedDeclaringABodyHasNone",
       .args = {"abc"},
       .service = OneConnection({Send("HTTP/1.1 304 Not Modified\r\nContent-Length: 13\r\n\r\n"
                                      R"({"code":"E1"})")}),
       .request = abc,
       .line = Prints("EOF")},

      // Body framings.
      {.name = "ChunkedBody",
       .args = {"abc"},
       .service = OneConnection({Send(e500 + "Transfer-Encoding: chunked\r\n\r\n" +
                                      Chunks({"{\"co", "de\":\"E4", "2\"}"}))}),
       .request = abc,
       .line = Prints("E42")},
      {.name = "ChunkedEmptyBody",
       .args = {"abc"},
       .service = OneConnection({Send(e500 + "Transfer-Encoding: chunked\r\n\r\n" + Chunks({}))}),
       .request = abc,
       .line = Prints("EOF")},
      {.name = "BodyEndsAtClose",
       .args = {"abc"},
       .service = OneConnection({Send(e500 + "\r\n" + e42), Close()}),
       .request = abc,
       .line = Prints("E42")},
      {.name = "EmptyBodyEndsAtClose",
       .args = {"abc"},
       .service = OneConnection({Send("HTTP/1.1 200 OK\r\n\r\n"), Close()}),
       .request = abc,
       .line = Prints("EOF")},
      {.name = "BodyShortOfContentLength",
       .args = {"abc"},
       .service =
           OneConnection({Send(e500 + "Content-Length: 30\r\n\r\n" + R"({"code":"E1")"), Close()}),
       .request = abc,
       .line = Prints("unexpected EOF")},
      {.name = "ChunkShortOfItsSize",
       .args = {"abc"},
       .service = OneConnection(
           {Send(e500 + "Transfer-Encoding: chunked\r\n\r\n" + "20\r\n" + R"({"code":"E1")"),
            Close()}),
       .request = abc,
       .line = Prints("unexpected EOF")},

      // The decoder stops at the closing brace: a service that keeps the connection open after
      // it does not hold the tool.
      {.name = "UnframedBodyOnOpenConnection",
       .args = {"abc"},
       .service = OneConnection({Send(e500 + "\r\n" + R"({"code":"E1"})"), Hang()}),
       .request = abc,
       .line = Prints("E1")},
      {.name = "BodyShortOfLengthOnOpenConnection",
       .args = {"abc"},
       .service =
           OneConnection({Send(e500 + "Content-Length: 100\r\n\r\n" + R"({"code":"E1"})"), Hang()}),
       .request = abc,
       .line = Prints("E1")},
      {.name = "UnfinishedChunkedBodyOnOpenConnection",
       .args = {"abc"},
       .service = OneConnection({Send(e500 + "Transfer-Encoding: chunked\r\n\r\n" +
                                      Chunks({R"({"code":"E1"})"}, /*last=*/false)),
                                 Hang()}),
       .request = abc,
       .line = Prints("E1")},

      // Transport failures.
      {.name = "NothingListening",
       .args = {"abc"},
       .listening = false,
       .request = {},
       .line = {{kTransport + "dial tcp 127.0.0.1:12346: Connection refused",
                 kTransport + "dial tcp [::1]:12346: Connection refused"}}},
      {.name = "ClosedWithoutAnswer",
       .args = {"abc"},
       .service = OneConnection({Close()}),
       .request = abc,
       .line = Transport("EOF")},
      {.name = "ClosedInsideTheHead",
       .args = {"abc"},
       .service =
           OneConnection({Send("HTTP/1.1 500 Internal Server Error\r\nContent-Le"), Close()}),
       .request = abc,
       .line = Transport("unexpected EOF")},
      {.name = "ResetWithoutAnswer",
       .args = {"abc"},
       .service = OneConnection({Reset()}),
       .request = abc,
       .line = Transport("Connection reset by peer")},
      {.name = "ResetInsideTheHead",
       .args = {"abc"},
       .service =
           OneConnection({Send("HTTP/1.1 500 Internal Server Error\r\nContent-Le"), Reset()}),
       .request = abc,
       .line = Transport("Connection reset by peer")},
      {.name = "MalformedProtocolName",
       .args = {"abc"},
       .service = OneConnection({Send("HTTX/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), Close()}),
       .request = abc,
       .line = TransportWithOwnCause()},
      {.name = "MalformedStatusCode",
       .args = {"abc"},
       .service = OneConnection({Send("HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n"), Close()}),
       .request = abc,
       .line = TransportWithOwnCause()},
      {.name = "MalformedHeaderField",
       .args = {"abc"},
       .service = OneConnection({Send("HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n"), Close()}),
       .request = abc,
       .line = TransportWithOwnCause()},
      {.name = "HeadOverTheLimit",
       .args = {"abc"},
       .service = OneConnection(
           Then(HeadOfSize(kMaxHeadBytes + 1024, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"),
                {Close()})),
       .request = abc,
       .line = Transport("answer header block exceeds 10485760 bytes")},
      {.name = "HeadJustUnderTheLimit",
       .args = {"abc"},
       .service = OneConnection(
           Then(HeadOfSize(kMaxHeadBytes - 1024, e500 + "Content-Length: 14\r\n"), {Send(e42)})),
       .request = abc,
       .line = Prints("E42")},

      // Interim answers.
      {.name = "FiveInterimAnswersAreSkipped",
       .args = {"abc"},
       .service = OneConnection(
           {Send(Repeat(kContinue, 5) + Answer("500 Internal Server Error", R"({"code":"I5"})"))}),
       .request = abc,
       .line = Prints("I5")},
      {.name = "InterimAnswerWithFieldsIsSkipped",
       .args = {"abc"},
       .service =
           OneConnection({Send("HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n" +
                               Answer("500 Internal Server Error", e42))}),
       .request = abc,
       .line = Prints("E42")},
      {.name = "SixthInterimAnswerFails",
       .args = {"abc"},
       .service = OneConnection(
           {Send(Repeat(kContinue, 6) + Answer("500 Internal Server Error", R"({"code":"I6"})"))}),
       .request = abc,
       .line = Transport("more than 5 interim answers")},
  };
}

// --- Checks shared by every run ------------------------------------------------------------------

// Bytes as C-style text, so that a CR, a LF or a byte above 0x7F shows in a failure message.
std::string Printable(std::string_view bytes) {
  std::string out;
  char hex[8];
  for (char byte : bytes) {
    auto c = static_cast<unsigned char>(byte);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7F) {
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The run ended by itself with exit status 0 and wrote nothing on standard error.
void ExpectCleanEnd(const ToolOutcome& run) {
  EXPECT_TRUE(run.ended) << "still running after the time limit; killed";
  EXPECT_TRUE(run.exited) << "ended by signal " << run.signal;
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "") << "standard error must stay empty";
}

// Standard output is exactly one line: text, one LF, no CR. Returns the text.
std::string OneLine(const ToolOutcome& run) {
  const std::string& out = run.out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << Printable(out);
  EXPECT_TRUE(!out.empty() && out.back() == '\n') << Printable(out);
  EXPECT_EQ(out.find('\r'), std::string::npos) << Printable(out);
  return out.substr(0, out.find('\n'));
}

void ExpectLine(const std::string& line, const Line& want) {
  if (want.own_cause) {
    ASSERT_EQ(line.substr(0, kTransport.size()), kTransport) << line;
    std::string cause = line.substr(kTransport.size());
    EXPECT_FALSE(cause.empty());
    // A malformed head is recognised as such, not taken for the end of the stream.
    EXPECT_NE(cause, "EOF");
    EXPECT_NE(cause, "unexpected EOF");
    return;
  }
  bool found = std::find(want.any_of.begin(), want.any_of.end(), line) != want.any_of.end();
  EXPECT_TRUE(found) << "printed:  " << Printable(line)
                     << "\nexpected: " << Printable(want.any_of.front())
                     << (want.any_of.size() > 1 ? " (or another listed form)" : "");
}

// --- The table, run whole and with every answer byte in its own segment --------------------------

struct Case {
  Row row;
  Delivery delivery;
};

std::vector<Case> Cases(Delivery delivery) {
  std::vector<Case> cases;
  for (Row& row : Rows()) {
    std::size_t sent = 0;
    for (const ConnectionScript& c : row.service) {
      for (const Step& s : c.steps) sent += s.kind == Step::Kind::kFill ? s.count : s.bytes.size();
    }
    // Byte by byte only where there is an answer to split, and small enough to trickle.
    if (delivery == Delivery::kByteByByte && (sent == 0 || sent > 4096)) continue;
    cases.push_back({std::move(row), delivery});
  }
  return cases;
}

// A failing case names its row instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.row.name; }

class Table : public ::testing::TestWithParam<Case> {};

TEST_P(Table, PrintsTheExpectedLine) {
  const Row& row = GetParam().row;
  ScriptedService service;
  std::string error;
  std::vector<int> held;  // the port bound but not listening
  if (row.listening) {
    ASSERT_TRUE(service.Start(row.service, GetParam().delivery, error)) << error;
  } else {
    held = OpenLoopbackSockets(kServicePort, /*listen=*/false, error);
    ASSERT_FALSE(held.empty()) << error;
  }

  ToolOutcome run = RunTool(kTool, {.args = row.args}, kRunLimit, error);
  service.Stop();
  for (int& fd : held) CloseFd(fd);
  ASSERT_EQ(error, "");

  ExpectCleanEnd(run);
  ExpectLine(OneLine(run), row.line);
  if (!row.listening) return;
  std::vector<std::string> requests = service.requests();
  if (!row.request) {
    EXPECT_EQ(service.connections(), 0) << "no connection may be made";
    return;
  }
  EXPECT_EQ(service.connections(), 1) << "exactly one connection\n" << service.notes();
  ASSERT_FALSE(requests.empty()) << service.notes();
  EXPECT_EQ(requests[0], *row.request) << service.notes();
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.row.name; }

INSTANTIATE_TEST_SUITE_P(Whole, Table, ::testing::ValuesIn(Cases(Delivery::kWhole)), CaseName);
INSTANTIATE_TEST_SUITE_P(ByteByByte, Table, ::testing::ValuesIn(Cases(Delivery::kByteByByte)),
                         CaseName);

// --- Runs that the table cannot express ----------------------------------------------------------

// A service that reads the request and never answers keeps the tool waiting: there is no time
// limit on the answer.
TEST(NeverAnswered, ToolKeepsWaiting) {
  ScriptedService service;
  std::string error;
  ASSERT_TRUE(service.Start(OneConnection({Hang()}), Delivery::kWhole, error)) << error;
  ToolProcess tool;
  ASSERT_TRUE(tool.Start(kTool, {.args = {"abc"}}, error)) << error;

  EXPECT_FALSE(tool.Wait(Clock::now() + seconds(3))) << "ended while the connection was open";
  tool.Kill();
  service.Stop();
  EXPECT_EQ(tool.outcome().out, "");
  std::vector<std::string> requests = service.requests();
  ASSERT_EQ(requests.size(), 1u) << service.notes();
  EXPECT_EQ(requests[0], Post(kAbcBody));
}

// A standard output that cannot be written changes nothing: no death by SIGPIPE, nothing on
// standard error, exit status 0.
class UnwritableOutput : public ::testing::TestWithParam<StdoutMode> {};

TEST_P(UnwritableOutput, ExitsZeroQuietly) {
  ScriptedService service;
  std::string error;
  ASSERT_TRUE(
      service.Start(OneConnection({Send(Answer("500 Internal Server Error", R"({"code":"E42"})"))}),
                    Delivery::kWhole, error))
      << error;
  ToolOutcome run = RunTool(kTool, {.args = {"abc"}, .stdout_mode = GetParam()}, kRunLimit, error);
  ASSERT_EQ(error, "");
  service.Stop();

  ExpectCleanEnd(run);
  EXPECT_NE(run.signal, SIGPIPE);
  std::vector<std::string> requests = service.requests();
  ASSERT_EQ(requests.size(), 1u) << service.notes();
  EXPECT_EQ(requests[0], Post(kAbcBody));
}

INSTANTIATE_TEST_SUITE_P(Stdout, UnwritableOutput,
                         ::testing::Values(StdoutMode::kClosedReader, StdoutMode::kClosed),
                         [](const ::testing::TestParamInfo<StdoutMode>& p) {
                           return p.param == StdoutMode::kClosed ? "Closed" : "ReaderClosed";
                         });

}  // namespace
}  // namespace qrc::e2e
