// The exchange's cases, as data: one table, each row like a golden file: the service's answer on
// each connection, the argument, the environment, the exact request bytes expected on each dial
// and the one line printed. Two runners read it: the unit suite drives every row it can express
// through SubmitTask over scripted connections, the answers whole, one byte per read and split in
// two at every position, as far as their size allows (task_submission_test.cpp); the
// end-to-end suite starts the binary for the rows that need a process (the command line, standard
// output, real sockets and the system's own wording, the real environment). Portable: no sockets.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "service_script.h"

namespace qrc::exchange {

// The tool's fixed endpoint (task_submission.cpp), stated on purpose: the rows check where the
// requests go and how the lines name it.
inline const std::string kEndpoint = "http://localhost:12346/tasks";
inline constexpr std::string_view kAbcBody = "{\"spkgCode\":\"abc\",\"ignoreCallout\":false}\n";
inline const std::string kTransport = "Post \"http://localhost:12346/tasks\": ";

// The exact bytes of one request: the one place that lists the header fields, their values and
// their order. A request with a body is a POST and carries Content-Length; one without is a GET.
// A redirected request names the URL of the answered one in Referer (none when `referer` is empty).
std::string Request(std::string_view target, std::string_view host,
                    std::optional<std::string_view> body, std::string_view referer = "");
// The first request, for a body of these bytes.
std::string Post(std::string_view body);

// The line printed: exactly one of `any_of`; or the transport form with a cause of the tool's own
// (`own_cause`); or text that begins with `prefix` and goes on. `system`: the line holds the
// system's own wording (a socket's failure), which only a real socket gives.
struct Line {
  std::vector<std::string> any_of{};
  bool own_cause = false;
  std::string prefix{};
  bool system = false;
};

// The line is `text`.
Line Prints(std::string text);
// The line is one of `starts` followed by one of the system's `causes` (RefusedTexts, ...).
Line PrintsOneOf(const std::vector<std::string>& starts, const std::vector<std::string>& causes);
// The system's wording of a refused connection, for the build under test.
std::vector<std::string> RefusedTexts();

// A complete answer: "HTTP/1.1 <status>", then `fields` (further header lines, each ending in
// CR LF), then always "Content-Type: application/json" and the Content-Length of `body`, then
// `body`. A row that needs another media type, or no Content-Type, writes its answer out.
std::string Answer(std::string_view status, std::string_view body, std::string_view fields = "");

// Bytes as C-style text, so that a CR, a LF or a byte above 0x7F shows in a failure message.
std::string Printable(std::string_view bytes);
// Checks `line` (LF excluded) against `want`, with GoogleTest expectations.
void ExpectLine(const std::string& line, const Line& want);

// QRC_TOOL_SYSTEM=windows: the tool under test is the Windows build, run under Wine
// (scripts/test-windows.sh). Its system messages are Windows' English texts, or Wine's.
bool ToolIsWindowsBuild();

struct Row {
  std::string name{};
  std::vector<std::string> args{"abc"};  // after the program's name
  std::vector<std::string> env{};        // "NAME=value" each: the tool's whole environment
  bool listening = true;  // false: the port is held bound but closed, so connecting is refused
  std::vector<ConnectionScript> service{};
  // The bytes written on each connection, in order ("" where a dial or the write failed). The
  // first POST for package code abc unless the row says otherwise; empty: no connection made.
  std::vector<std::string> requests{Post(kAbcBody)};
  // "host:port" of each dial; empty: each request's Host field (scripted connections only).
  std::vector<std::string> dialed{};
  // What the service saw of the peer's end on the first connections (real sockets only).
  std::vector<std::string> seen{};
  // One byte per read: how far the first answer had been read when its connection was closed
  // (scripted connections only).
  std::optional<std::size_t> first_answer_read{};
  Line line{};
  // Why the row also runs through the binary, when the scripted connections could run it too.
  const char* process = nullptr;
  // Why the row cannot hold for the Windows build under Wine; it is skipped there.
  const char* not_under_wine = nullptr;
};

// A failing case names its row instead of dumping its bytes.
void PrintTo(const Row& row, std::ostream* os);

// Every row; large answers are made only when a row that holds one is played.
std::vector<Row> Rows();

// Whether SubmitTask over scripted connections can play the row: one argument, the service's
// answers without the steps and the words that only real sockets have.
bool RunsInProcess(const Row& row);
// Whether the binary is started for the row: a row that needs a process, or one that the scripted
// connections cannot play.
bool RunsThroughTheTool(const Row& row);

}  // namespace qrc::exchange
