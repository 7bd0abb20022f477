// End-to-end cases: the real binary against the scripted service on port 12346. Each table row
// reads like a golden file: the canned answer, the argument, the exact request bytes and the one
// line expected. Every run, in the table or not, must print exactly one line ending in LF, write
// nothing on standard error and exit with status 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "scripted_service.h"
#include "tool_process.h"

namespace qrc::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The built binary, or the launcher command of QRC_TOOL_COMMAND (see tool_process.h).
const std::vector<std::string> kTool = ToolCommand(QRC_TOOL_PATH);

// Long enough for any run that should end by itself; a run still going then is a failure.
constexpr milliseconds kRunLimit = seconds(10);

// --- What the tool sends -------------------------------------------------------------------------

const std::string kEndpoint = "http://localhost:12346/tasks";
constexpr std::string_view kEndpointHost = "localhost:12346";

// The exact bytes of one request: the one place that lists the header fields, their values and
// their order. A request with a body is a POST and carries Content-Length; one without is a GET.
// A redirected request names the URL of the answered one in Referer.
std::string Request(std::string_view target, std::string_view host,
                    std::optional<std::string_view> body, std::string_view referer = "") {
  std::string out = body ? "POST " : "GET ";
  out += std::string(target) + " HTTP/1.1\r\n";
  out += "Host: " + std::string(host) + "\r\n";
  out += "User-Agent: QuorvexRobotCli/1.0\r\n";
  if (body) out += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  out += "Content-Type: application/json\r\n";
  if (!referer.empty()) out += "Referer: " + std::string(referer) + "\r\n";
  out += "Accept-Encoding: gzip\r\n\r\n";
  if (body) out += *body;
  return out;
}

// The first request, for a body of these bytes.
std::string Post(std::string_view body) { return Request("/tasks", kEndpointHost, body); }

constexpr std::string_view kAbcBody = "{\"spkgCode\":\"abc\",\"ignoreCallout\":false}\n";

// A request that a 301, 302 or 303 answer to `referer` asks for.
std::string Get(std::string_view target, std::string_view referer,
                std::string_view host = kEndpointHost) {
  return Request(target, host, std::nullopt, referer);
}

// The POST for package code abc again, as a 307 or 308 answer to `referer` asks for it.
std::string Repost(std::string_view target, std::string_view referer,
                   std::string_view host = kEndpointHost) {
  return Request(target, host, kAbcBody, referer);
}

// --- What the service answers --------------------------------------------------------------------

// A complete answer whose body is framed by Content-Length; `fields` are further header lines,
// each ending in CR LF.
std::string Answer(std::string_view status, std::string_view body, std::string_view fields = "") {
  return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(fields) +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// A redirect answer with an empty body; no Location field when `location` is nullopt.
std::string Redirect(int status, std::optional<std::string_view> location) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Redirect\r\n";
  if (location) out += "Location: " + std::string(*location) + "\r\n";
  return out + "Content-Length: 0\r\n\r\n";
}

enum class GzipEnd { kTrailer, kNone };

// `data` as one gzip member, made by zlib. With GzipEnd::kNone the member stops after `data`'s
// deflate bytes, without its last block and trailer, as if more were to come.
std::string Gzip(std::string_view data, GzipEnd end = GzipEnd::kTrailer,
                 int level = Z_BEST_COMPRESSION) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int flush = end == GzipEnd::kTrailer ? Z_FINISH : Z_SYNC_FLUSH;
  const int want = end == GzipEnd::kTrailer ? Z_STREAM_END : Z_OK;
  const bool done = deflate(&z, flush) == want && z.avail_in == 0;
  out.resize(z.total_out);
  deflateEnd(&z);
  return done ? out : "";
}

// A gzip member whose CRC-32 in the trailer is wrong.
std::string GzipWithBadChecksum(std::string_view data) {
  std::string out = Gzip(data);
  if (out.size() >= 8) out[out.size() - 8] = static_cast<char>(out[out.size() - 8] ^ 0x5A);
  return out;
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

template <typename T>
std::vector<T> Then(std::vector<T> first, std::vector<T> second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Bodies far larger than any buffer of the tool: they must stream through it.
constexpr std::size_t kLargeBodyBytes = 12'000'000;
constexpr std::size_t kLargeValueBytes = 10'000'000;  // for a value that ends before its body

// The steps that send an error answer whose body is {"pad":"aaa...","code":"<code>"}, with
// `pad` letters and the Content-Length `declared`, or the body's own length when it is 0.
std::vector<Step> LargeErrorAnswer(std::size_t pad, std::string_view code,
                                   std::size_t declared = 0) {
  const std::string start = R"({"pad":")";
  const std::string end = R"(","code":")" + std::string(code) + R"("})";
  const std::size_t length = declared != 0 ? declared : start.size() + pad + end.size();
  return {Send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + std::to_string(length) +
               "\r\n\r\n" + start),
          Fill('a', pad), Send(end)};
}

// {"pad":"...","code":"<code>"} of about `size` bytes, gzip-compressed, without the member's end
// with GzipEnd::kNone. The pad starts with letters in no short period, so that there are enough
// compressed bytes for the worker to read from the socket too; the rest is one letter, which
// costs little to compress.
std::string LargeGzipErrorBody(std::size_t size, std::string_view code, GzipEnd end) {
  constexpr std::size_t kMixedLetters = 160'000;
  std::string body = R"({"pad":")";
  const std::size_t start = body.size();
  body.resize(size, 'a');
  std::uint32_t x = 2463534242u;
  for (std::size_t i = start; i < std::min(size, start + kMixedLetters); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    body[i] = static_cast<char>('a' + (x & 15));
  }
  body += R"(","code":")" + std::string(code) + R"("})";
  return Gzip(body, end, Z_BEST_SPEED);
}

constexpr std::size_t kMaxHeadBytes = 10485760;
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One connection of a service's script: its request read, then these steps.
ConnectionScript Conn(std::vector<Step> steps) { return {true, std::move(steps)}; }

// The service's script for a run: one connection, its request read, then these steps.
std::vector<ConnectionScript> OneConnection(std::vector<Step> steps) {
  return {Conn(std::move(steps))};
}

// A run of `count` redirect answers with `status`, the n-th to `location(n)`, as the service's
// script, and the requests that follow them (`followed`, one per answer). The URL of each request
// answered becomes the next one's Referer.
template <typename LocationOf>
std::vector<ConnectionScript> RedirectRun(int status, int count, LocationOf location,
                                          std::vector<std::string>& followed) {
  std::vector<ConnectionScript> script;
  std::string referer = kEndpoint;
  for (int n = 1; n <= count; ++n) {
    const std::string to = location(n);
    script.push_back(Conn({Send(Redirect(status, to))}));
    const std::string target = to.starts_with("http://") ? to.substr(to.find('/', 7)) : to;
    followed.push_back(status == 307 || status == 308 ? Repost(target, referer)
                                                      : Get(target, referer));
    referer = to.starts_with("http://") ? to : "http://localhost:12346" + to;
  }
  return script;
}

// --- The line printed ----------------------------------------------------------------------------

const std::string kTransport = "Post \"http://localhost:12346/tasks\": ";
const std::string kUsage = "Use QuorvexRobotCli [spkgName]";
const std::string kCgiRefusal =
    "refusing to use HTTP_PROXY value in CGI environment; see https://httpoxy.org/";

struct Line {
  std::vector<std::string> any_of;  // the line, LF excluded, is one of these
  bool own_cause = false;           // or: the transport form with a cause of the tool's own
  std::string prefix{};             // or: text that begins with this, followed by more
};

Line Prints(std::string text) { return {{std::move(text)}}; }
// The end of the line is the system's own wording.
Line StartsWith(std::string prefix) { return {{}, false, std::move(prefix)}; }
Line Transport(const std::string& cause) { return Prints(kTransport + cause); }
// The wording of a malformed-answer failure is the tool's own; only its form is fixed.
Line TransportWithOwnCause() { return {{}, true}; }

// --- The system's own texts ----------------------------------------------------------------------

// QRC_TOOL_SYSTEM=windows: the tool under test is the Windows build, run under Wine
// (scripts/test-windows.sh). Its system messages are Windows' English texts, or Wine's.
bool ToolIsWindowsBuild() {
  const char* system = std::getenv("QRC_TOOL_SYSTEM");
  return system != nullptr && std::string_view(system) == "windows";
}

// Wine now and then fails to start a program: it ends at once with status 1, having printed
// nothing and connected nowhere. The tool itself ends with status 0 whatever happens, so such a
// run is Wine's, not the tool's: it is started once more. Anywhere else a run counts as it ends.
ToolOutcome RunTheTool(const ToolOptions& options, milliseconds limit, std::string& error) {
  ToolOutcome run = RunTool(kTool, options, limit, error);
  if (ToolIsWindowsBuild() && run.exited && run.exit_status == 1 && run.out.empty() &&
      run.err.empty()) {
    run = RunTool(kTool, options, limit, error);
  }
  return run;
}

std::vector<std::string> RefusedTexts() {
  if (ToolIsWindowsBuild()) {
    return {"No connection could be made because the target machine actively refused it.",
            "Connection refused."};
  }
  return {"Connection refused"};
}

std::vector<std::string> ResetTexts() {
  if (ToolIsWindowsBuild()) {
    return {"An existing connection was forcibly closed by the remote host.",
            "Connection reset by peer."};
  }
  return {"Connection reset by peer"};
}

// Each of `starts` followed by each of `causes`.
Line PrintsOneOf(const std::vector<std::string>& starts, const std::vector<std::string>& causes) {
  Line line;
  for (const std::string& start : starts) {
    for (const std::string& cause : causes) line.any_of.push_back(start + cause);
  }
  return line;
}

// --- The table -----------------------------------------------------------------------------------

struct Row {
  std::string name{};
  std::vector<std::string> args{};
  std::vector<std::string> env{};  // "NAME=value" each, for the tool's environment
  bool listening = true;  // false: the port is held bound but closed, so connecting is refused
  std::vector<ConnectionScript> service{};
  std::optional<std::string> request{};  // the bytes of the first connection; nullopt: none made
  std::vector<std::string> followed{};   // the bytes of each connection after the first, in order
  std::vector<std::string> seen{};       // ScriptedService::seen() of the first connections
  Line line{};
  // Why the row cannot hold for the Windows build under Wine; it is skipped there.
  const char* not_under_wine = nullptr;
};

// Wine reports a reset that comes while a read waits as the orderly end of the stream (its server
// takes the pending error off the Linux socket first); Windows itself reports the reset.
constexpr const char* kWineResetIsEof = "Wine reports a reset as the end of the stream";

std::vector<Row> Rows() {
  const std::string abc = Post(kAbcBody);
  const std::string e42 = R"({"code":"E42"})";
  const std::string e500 = "HTTP/1.1 500 Internal Server Error\r\n";
  const std::string gzip_g1_bytes = Gzip(R"({"code":"G1"})");
  const std::string_view gzip_g1 = gzip_g1_bytes;
  const std::string long_path = "/" + std::string(100 * 1024, 'p');
  // Made once per process: they take a while.
  static const std::string large_gzip =
      LargeGzipErrorBody(kLargeBodyBytes, "G7", GzipEnd::kTrailer);
  static const std::string unended_gzip =
      LargeGzipErrorBody(kLargeValueBytes, "G8", GzipEnd::kNone);
  std::vector<std::string> nine_followed;
  const std::vector<ConnectionScript> nine = RedirectRun(
      302, 9, [](int n) { return "/r" + std::to_string(n); }, nine_followed);
  std::vector<std::string> ten_followed;
  const std::vector<ConnectionScript> ten = RedirectRun(
      302, 10, [](int n) { return "/r" + std::to_string(n); }, ten_followed);
  ten_followed.pop_back();  // the tenth redirect answer is not followed
  // 2,040 bytes stored without compression: more than 2,048 bytes on the wire, fewer inflated.
  const std::string stored_gzip = Gzip(std::string(2040, 'a'), GzipEnd::kTrailer, 0);
  std::vector<std::string> secret_followed;
  const std::vector<ConnectionScript> secret = RedirectRun(
      302, 10,
      [](int n) { return n < 10 ? "/r" + std::to_string(n) : "HTTP://u:pw@localhost:12346/r 10"; },
      secret_followed);
  secret_followed.pop_back();
  std::vector<std::string> self_followed;
  const std::vector<ConnectionScript> self = RedirectRun(
      307, 10, [](int) { return kEndpoint; }, self_followed);
  self_followed.pop_back();
  std::vector<Row> rows = {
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
      {.name = "CjkAndAstralCodeTravelsAsItsBytes",
       .args = {"\xE4\xB8\xAD\xF0\x9F\x98\x80\xC3\xBC"},
       .service = OneConnection({Send(Answer("200 OK", R"({"status":"queued"})"))}),
       .request = Post(
           "{\"spkgCode\":\"\xE4\xB8\xAD\xF0\x9F\x98\x80\xC3\xBC\",\"ignoreCallout\":false}\n"),
       .line = Prints("Succeeded")},
      {.name = "QuotesAndBackslashesSurviveTheCommandLine",
       .args = {"say \"hi\" \\"},
       .service = OneConnection({Send(Answer("204 No Content", ""))}),
       .request = Post("{\"spkgCode\":\"say \\\"hi\\\" \\\\\",\"ignoreCallout\":false}\n"),
       .line = Prints("Succeeded")},
      {.name = "NonAsciiCodeIsPrintedAsItsBytes",
       .args = {"abc"},
       .service = OneConnection({Send(Answer(
           "500 Internal Server Error", "{\"code\":\"\xC3\x89\xE4\xB8\xAD\xF0\x9F\x98\x80\"}"))}),
       .request = abc,
       .line = Prints("\xC3\x89\xE4\xB8\xAD\xF0\x9F\x98\x80")},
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

      // A top-level string is known complete only with one byte more or the end of the body:
      // a read failure right after its closing quote is what the tool reports.
      {.name = "TopLevelStringShortOfContentLength",
       .args = {"abc"},
       .service = OneConnection({Send(e500 + "Content-Length: 20\r\n\r\n" + R"("abc")"), Close()}),
       .request = abc,
       .line = Prints("unexpected EOF")},
      {.name = "TopLevelStringAndOneMoreByteShortOfContentLength",
       .args = {"abc"},
       .service = OneConnection({Send(e500 + "Content-Length: 20\r\n\r\n" + R"("abc" )"), Close()}),
       .request = abc,
       .line = Prints("type mismatch: JSON string at TasksError, expected a TasksError object")},
      {.name = "TopLevelStringToTheEndOfTheBody",
       .args = {"abc"},
       .service = OneConnection({Send(Answer("500 Internal Server Error", R"("abc")"))}),
       .request = abc,
       .line = Prints("type mismatch: JSON string at TasksError, expected a TasksError object")},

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

      // Large bodies: read ahead on a second thread past their first part. The value is decoded
      // whole; a value complete before the body ends, on a connection that stays open and idle,
      // stops the reading at once; a body cut short fails as any other.
      {.name = "LargePlainBodyIsDecoded",
       .args = {"abc"},
       .service = OneConnection(LargeErrorAnswer(kLargeBodyBytes, "E7")),
       .request = abc,
       .line = Prints("E7")},
      {.name = "LargeGzipBodyIsDecoded",
       .args = {"abc"},
       .service = OneConnection(
           {Send(Answer("500 Internal Server Error", large_gzip, "Content-Encoding: gzip\r\n"))}),
       .request = abc,
       .line = Prints("G7")},
      {.name = "LargeValueCompleteBeforeTheBodyOnOpenConnection",
       .args = {"abc"},
       .service = OneConnection(
           Then(LargeErrorAnswer(kLargeValueBytes, "E8", 2 * kLargeValueBytes), {Hang()})),
       .request = abc,
       .line = Prints("E8")},
      {.name = "LargeGzipValueCompleteBeforeTheMemberOnOpenConnection",
       .args = {"abc"},
       .service =
           OneConnection({Send(e500 + "Content-Encoding: gzip\r\n\r\n" + unended_gzip), Hang()}),
       .request = abc,
       .line = Prints("G8")},
      {.name = "LargeBodyShortOfContentLength",
       .args = {"abc"},
       .service = OneConnection({Send(e500 + "Content-Length: 20000000\r\n\r\n" + R"({"pad":")"),
                                 Fill('a', kLargeBodyBytes), Close()}),
       .request = abc,
       .line = Prints("unexpected EOF")},

      // Transport failures.
      {.name = "NothingListening",
       .args = {"abc"},
       .listening = false,
       .request = {},
       .line = PrintsOneOf(
           {kTransport + "dial tcp 127.0.0.1:12346: ", kTransport + "dial tcp [::1]:12346: "},
           RefusedTexts())},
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
       .line = PrintsOneOf({kTransport}, ResetTexts()),
       .not_under_wine = kWineResetIsEof},
      {.name = "ResetInsideTheHead",
       .args = {"abc"},
       .service =
           OneConnection({Send("HTTP/1.1 500 Internal Server Error\r\nContent-Le"), Reset()}),
       .request = abc,
       .line = PrintsOneOf({kTransport}, ResetTexts()),
       .not_under_wine = kWineResetIsEof},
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

      // Transport failures of a hostile service: the head cut short, its framing fields broken,
      // the size limit of the header block at its exact edge.
      {.name = "ClosedInsideTheStatusLine",
       .args = {"abc"},
       .service = OneConnection({Send("HTTP/1.1 50"), Close()}),
       .request = abc,
       .line = Transport("unexpected EOF")},
      {.name = "NegativeContentLength",
       .args = {"abc"},
       .service = OneConnection({Send(e500 + "Content-Length: -1\r\n\r\n" + e42), Close()}),
       .request = abc,
       .line = Transport(R"(invalid Content-Length "-1")")},
      {.name = "ContentLengthNotANumber",
       .args = {"abc"},
       .service = OneConnection({Send(e500 + "Content-Length: abc\r\n\r\n" + e42), Close()}),
       .request = abc,
       .line = Transport(R"(invalid Content-Length "abc")")},
      {.name = "ConflictingContentLengths",
       .args = {"abc"},
       .service = OneConnection(
           {Send(e500 + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n" + e42), Close()}),
       .request = abc,
       .line = Transport(R"(conflicting Content-Length values "5" and "6")")},
      {.name = "HeadAtTheLimit",
       .args = {"abc"},
       .service = OneConnection(
           Then(HeadOfSize(kMaxHeadBytes, e500 + "Content-Length: 14\r\n"), {Send(e42)})),
       .request = abc,
       .line = Prints("E42")},
      {.name = "HeadOneByteOverTheLimit",
       .args = {"abc"},
       .service = OneConnection(Then(HeadOfSize(kMaxHeadBytes + 1, e500 + "Content-Length: 14\r\n"),
                                     {Send(e42), Close()})),
       .request = abc,
       .line = Transport("answer header block exceeds 10485760 bytes")},

      // Failures inside the body are the reader's own, without the transport form.
      {.name = "ChunkSizeOverflows",
       .args = {"abc"},
       .service = OneConnection({Send(e500 + "Transfer-Encoding: chunked\r\n\r\n" +
                                      "10000000000000000\r\n" + e42 + "\r\n0\r\n\r\n"),
                                 Close()}),
       .request = abc,
       .line = Prints("malformed chunked encoding: chunk size too large")},

      // Compressed answers.
      {.name = "GzipErrorBody",
       .args = {"abc"},
       .service = OneConnection({Send(Answer("500 Internal Server Error", Gzip(R"({"code":"G1"})"),
                                             "Content-Encoding: gzip\r\n"))}),
       .request = abc,
       .line = Prints("G1")},
      {.name = "GzipSuccessBody",
       .args = {"abc"},
       .service = OneConnection(
           {Send(Answer("200 OK", Gzip(R"({"x":1})"), "Content-Encoding: gzip\r\n"))}),
       .request = abc,
       .line = Prints("Succeeded")},
      {.name = "GzipInCapitals",
       .args = {"abc"},
       .service = OneConnection({Send(Answer("500 Internal Server Error", Gzip(R"({"code":"G1"})"),
                                             "Content-Encoding: GZIP\r\n"))}),
       .request = abc,
       .line = Prints("G1")},
      {.name = "GzipInChunks",
       .args = {"abc"},
       .service = OneConnection(
           {Send(e500 + "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
                 Chunks({gzip_g1.substr(0, 7), gzip_g1.substr(7)}))}),
       .request = abc,
       .line = Prints("G1")},
      {.name = "GzipDeclaredButPlainBody",
       .args = {"abc"},
       .service = OneConnection({Send(
           Answer("500 Internal Server Error", R"({"code":"G1"})", "Content-Encoding: gzip\r\n"))}),
       .request = abc,
       .line = Prints("gzip: invalid header")},
      {.name = "OtherContentEncodingIsReadAsItArrives",
       .args = {"abc"},
       .service = OneConnection(
           {Send(Answer("500 Internal Server Error", e42, "Content-Encoding: deflate\r\n"))}),
       .request = abc,
       .line = Prints("E42")},
      {.name = "GzipBadChecksumAfterTheValueIsNotRead",
       .args = {"abc"},
       .service = OneConnection(
           {Send(Answer("500 Internal Server Error", GzipWithBadChecksum(R"({"code":"G1"})"),
                        "Content-Encoding: gzip\r\n"))}),
       .request = abc,
       .line = Prints("G1")},
      {.name = "GzipBadChecksumBeforeTheValueEnds",
       .args = {"abc"},
       .service = OneConnection(
           {Send(Answer("500 Internal Server Error", GzipWithBadChecksum(R"({"code":"G1")"),
                        "Content-Encoding: gzip\r\n"))}),
       .request = abc,
       .line = Prints("gzip: invalid checksum")},
      {.name = "GzipBadChecksumRightAfterATopLevelString",
       .args = {"abc"},
       .service =
           OneConnection({Send(Answer("500 Internal Server Error", GzipWithBadChecksum(R"("abc")"),
                                      "Content-Encoding: gzip\r\n"))}),
       .request = abc,
       .line = Prints("gzip: invalid checksum")},
      {.name = "GzipCutShort",
       .args = {"abc"},
       .service = OneConnection({Send(Answer("500 Internal Server Error", gzip_g1.substr(0, 12),
                                             "Content-Encoding: gzip\r\n"))}),
       .request = abc,
       .line = Prints("unexpected EOF")},

      // Proxy settings: the loopback host is exempt, so they change nothing, except that a CGI
      // environment with an HTTP proxy is refused before any connection.
      {.name = "HttpProxyIsBypassed",
       .args = {"abc"},
       .env = {"HTTP_PROXY=http://127.0.0.1:9"},
       .service = OneConnection({Send(Answer("500 Internal Server Error", e42))}),
       .request = abc,
       .line = Prints("E42")},
      {.name = "LowerCaseHttpProxyIsBypassed",
       .args = {"abc"},
       .env = {"http_proxy=http://127.0.0.1:9"},
       .service = OneConnection({Send(Answer("500 Internal Server Error", e42))}),
       .request = abc,
       .line = Prints("E42")},
      {.name = "ProxyIsBypassedForARedirectToAnAddress",
       .args = {"abc"},
       .env = {"HTTP_PROXY=http://127.0.0.1:9"},
       .service = {Conn({Send(Redirect(307, "http://127.0.0.1:12346/x"))}),
                   Conn({Send(Answer("500 Internal Server Error", e42))})},
       .request = abc,
       .followed = {Repost("/x", kEndpoint, "127.0.0.1:12346")},
       .line = Prints("E42")},
      {.name = "HttpProxyInCgiEnvironmentIsRefused",
       .args = {"abc"},
       .env = {"HTTP_PROXY=http://127.0.0.1:9", "REQUEST_METHOD=GET"},
       .service = OneConnection({Send(Answer("500 Internal Server Error", e42))}),
       .request = {},
       .line = Transport(kCgiRefusal)},
      {.name = "LowerCaseProxyUnderEmptyHttpProxyInCgiEnvironmentIsRefused",
       .args = {"abc"},
       .env = {"HTTP_PROXY=", "http_proxy=127.0.0.1:9", "REQUEST_METHOD=POST"},
       .service = OneConnection({Send(Answer("500 Internal Server Error", e42))}),
       .request = {},
       .line = Transport(kCgiRefusal),
       .not_under_wine = "Windows names ignore case: HTTP_PROXY and http_proxy are one variable"},
      {.name = "CgiEnvironmentWithoutProxy",
       .args = {"abc"},
       .env = {"REQUEST_METHOD=GET"},
       .service = OneConnection({Send(Answer("500 Internal Server Error", e42))}),
       .request = abc,
       .line = Prints("E42")},
      {.name = "EmptyHttpProxyInCgiEnvironment",
       .args = {"abc"},
       .env = {"HTTP_PROXY=", "REQUEST_METHOD=GET"},
       .service = OneConnection({Send(Answer("500 Internal Server Error", e42))}),
       .request = abc,
       .line = Prints("E42")},
      {.name = "HttpsProxyInCgiEnvironmentIsNotConsulted",
       .args = {"abc"},
       .env = {"HTTPS_PROXY=http://127.0.0.1:9", "REQUEST_METHOD=GET"},
       .service = OneConnection({Send(Answer("500 Internal Server Error", e42))}),
       .request = abc,
       .line = Prints("E42")},
      {.name = "UnreadableHttpProxyInCgiEnvironmentCountsAsUnset",
       .args = {"abc"},
       .env = {"HTTP_PROXY=http://[::1", "REQUEST_METHOD=GET"},
       .service = OneConnection({Send(Answer("500 Internal Server Error", e42))}),
       .request = abc,
       .line = Prints("E42")},

      // Redirects: where the next request goes and what it carries.
      {.name = "RelativeLocationsResolveAgainstTheAnsweredUrl",
       .args = {"abc"},
       .service = {Conn({Send(Redirect(302, "next"))}), Conn({Send(Redirect(302, "?q=1"))}),
                   Conn({Send(Redirect(302, "//127.0.0.1:12346/a/../b"))}),
                   Conn({Send(Answer("500 Internal Server Error", e42))})},
       .request = abc,
       .followed = {Get("/next", kEndpoint), Get("/next?q=1", "http://localhost:12346/next"),
                    Get("/b", "http://localhost:12346/next?q=1", "127.0.0.1:12346")},
       .line = Prints("E42")},
      {.name = "LocationWithSpaceAndUtf8IsEscaped",
       .args = {"abc"},
       .service = {Conn({Send(Redirect(302, "/a b/\xC3\xA9"))}),
                   Conn({Send(Answer("500 Internal Server Error", e42))})},
       .request = abc,
       .followed = {Get("/a%20b/%C3%A9", kEndpoint)},
       .line = Prints("E42")},
      {.name = "LongLocationIsFollowed",
       .args = {"abc"},
       .service = {Conn({Send(Redirect(302, long_path))}),
                   Conn({Send(Answer("500 Internal Server Error", e42))})},
       .request = abc,
       .followed = {Get(long_path, kEndpoint)},
       .line = Prints("E42")},
      // After a 303 the request is a GET; a 307 to that GET repeats the GET, not the first POST.
      {.name = "TemporaryRedirectAfterSeeOtherRepeatsTheGet",
       .args = {"abc"},
       .service = {Conn({Send(Redirect(303, "/see"))}), Conn({Send(Redirect(307, "/again"))}),
                   Conn({Send(Answer("500 Internal Server Error", e42))})},
       .request = abc,
       .followed = {Get("/see", kEndpoint), Get("/again", "http://localhost:12346/see")},
       .line = Prints("E42")},
      {.name = "NineRedirectsThenAnAnswer",
       .args = {"abc"},
       .service = Then(nine, {Conn({Send(Answer("500 Internal Server Error", e42))})}),
       .request = abc,
       .followed = nine_followed,
       .line = Prints("E42")},
      {.name = "TenthRedirectStops",
       .args = {"abc"},
       .service = ten,
       .request = abc,
       .followed = ten_followed,
       .line = Prints(R"(Post "/r10": stopped after 10 redirects)")},
      {.name = "RedirectToItselfStops",
       .args = {"abc"},
       .service = self,
       .request = abc,
       .followed = self_followed,
       .line = Transport("stopped after 10 redirects")},

      // Redirects that fail: the URL named is the redirected one.
      {.name = "RedirectToAnotherScheme",
       .args = {"abc"},
       .service = OneConnection({Send(Redirect(302, "https://localhost/x"))}),
       .request = abc,
       .line = Prints(R"(Post "https://localhost/x": unsupported protocol scheme "https")")},
      {.name = "RedirectToAClosedPort",
       .args = {"abc"},
       .service = OneConnection({Send(Redirect(302, "http://127.0.0.1:1/x"))}),
       .request = abc,
       .line =
           PrintsOneOf({R"(Post "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1: )"}, RefusedTexts())},
      {.name = "RedirectedUrlIsNamedWithoutItsPassword",
       .args = {"abc"},
       .service = OneConnection({Send(Redirect(302, "http://user:secret@127.0.0.1:1/x"))}),
       .request = abc,
       .line = PrintsOneOf({R"(Post "http://user:***@127.0.0.1:1/x": dial tcp 127.0.0.1:1: )"},
                           RefusedTexts())},
      {.name = "RedirectToPortZero",
       .args = {"abc"},
       .service = OneConnection({Send(Redirect(302, "http://localhost:0/"))}),
       .request = abc,
       .line = StartsWith(R"(Post "http://localhost:0/": dial tcp )")},
      {.name = "RedirectedRequestClosedWithoutAnswer",
       .args = {"abc"},
       .service = {Conn({Send(Redirect(302, "/next"))}), Conn({Close()})},
       .request = abc,
       .followed = {Get("/next", kEndpoint)},
       .line = Prints(R"(Post "http://localhost:12346/next": EOF)")},

      // A Location that is no URL reference fails with the answered request's URL.
      {.name = "LocationWithControlCharacter",
       .args = {"abc"},
       .service = OneConnection({Send(Redirect(302, "/a\x01z"))}),
       .request = abc,
       .line = Transport(
           R"(failed to parse Location header "/a\x01z": invalid control character in URL)")},
      {.name = "LocationWithBadEscape",
       .args = {"abc"},
       .service = OneConnection({Send(Redirect(302, "/%zz"))}),
       .request = abc,
       .line = Transport(R"(failed to parse Location header "/%zz": invalid URL escape "%zz")")},
      {.name = "LocationWithPortOutOfRange",
       .args = {"abc"},
       .service = OneConnection({Send(Redirect(302, "http://localhost:65536/"))}),
       .request = abc,
       .line = Transport(R"(failed to parse Location header "http://localhost:65536/": )"
                         R"(invalid port ":65536" after host)")},
      {.name = "LocationWithSpaceInHost",
       .args = {"abc"},
       .service = OneConnection({Send(Redirect(302, "http://a b/"))}),
       .request = abc,
       .line = Transport(
           R"(failed to parse Location header "http://a b/": invalid character " " in host name)")},
      {.name = "LocationWithEmptyHost",
       .args = {"abc"},
       .service = OneConnection({Send(Redirect(302, "http:///x"))}),
       .request = abc,
       .line = Transport(R"(failed to parse Location header "http:///x": missing host in URL)")},
      {.name = "LocationWithUnclosedBracket",
       .args = {"abc"},
       .service = OneConnection({Send(Redirect(302, "http://[::1/x"))}),
       .request = abc,
       .line =
           Transport(R"(failed to parse Location header "http://[::1/x": missing "]" in host)")},

      // A redirect answer's body is read, up to 2048 bytes, before its connection is closed, and
      // the close comes before the next request. A larger declared body is not waited for.
      {.name = "RedirectBodyIsReadThenTheConnectionClosed",
       .args = {"abc"},
       .service = {Conn({Send("HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 2048\r\n"
                              "\r\n"),
                         Pause(milliseconds(100)), Fill('a', 2048), WatchEnd()}),
                   Conn({Send(Answer("500 Internal Server Error", e42))})},
       .request = abc,
       .followed = {Get("/next", kEndpoint)},
       .seen = {"eof"},
       .line = Prints("E42")},
      {.name = "UnframedRedirectBodyIsReadUpTo2048Bytes",
       .args = {"abc"},
       .service = {Conn({Send("HTTP/1.1 302 Found\r\nLocation: /next\r\n\r\n"), Fill('a', 2048),
                         WatchEnd()}),
                   Conn({Send(Answer("500 Internal Server Error", e42))})},
       .request = abc,
       .followed = {Get("/next", kEndpoint)},
       .seen = {"eof"},
       .line = Prints("E42")},
      {.name = "LargeRedirectBodyIsNotWaitedFor",
       .args = {"abc"},
       .service = {Conn({Send("HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 5000\r\n"
                              "\r\n"),
                         Pause(milliseconds(2000)), Fill('a', 5000)}),
                   Conn({Send(Answer("500 Internal Server Error", e42))})},
       .request = abc,
       .followed = {Get("/next", kEndpoint)},
       .seen = {"went on"},
       .line = Prints("E42")},

      // Answer details that a careful client gets right.
      // A line that starts with a blank continues the field before it; each fold reads as one SP,
      // in the fields that frame the body, Location and Content-Encoding too.
      {.name = "FoldedFieldIsReadAsOneValue",
       .args = {"abc"},
       .service = OneConnection(
           {Send("HTTP/1.1 500 X\r\nX-Long: a\r\n b\r\nContent-Length: 14\r\n\r\n" + e42)}),
       .request = abc,
       .line = Prints("E42")},
      {.name = "FoldedTransferEncoding",
       .args = {"abc"},
       .service = OneConnection({Send(e500 + "Transfer-Encoding:\r\n chunked\r\n\r\n" +
                                      Chunks({"{\"code\"", ":\"E42\"}"}))}),
       .request = abc,
       .line = Prints("E42")},
      {.name = "FoldInsideContentLength",
       .args = {"abc"},
       .service = OneConnection({Send(e500 + "Content-Length: 1\r\n\t4\r\n\r\n" + e42), Close()}),
       .request = abc,
       .line = Transport(R"(invalid Content-Length "1 4")")},
      {.name = "FoldedContentEncoding",
       .args = {"abc"},
       .service = OneConnection(
           {Send(Answer("500 Internal Server Error", gzip_g1, "Content-Encoding:\r\n gzip\r\n"))}),
       .request = abc,
       .line = Prints("G1")},
      {.name = "FoldedLocation",
       .args = {"abc"},
       .service = {Conn({Send(
                       "HTTP/1.1 302 Found\r\nLocation: /a\r\n b\r\nContent-Length: 0\r\n\r\n")}),
                   Conn({Send(Answer("500 Internal Server Error", e42))})},
       .request = abc,
       .followed = {Get("/a%20b", kEndpoint)},
       .line = Prints("E42")},
      {.name = "FoldBeforeTheFirstFieldIsRefused",
       .args = {"abc"},
       .service = OneConnection(
           {Send("HTTP/1.1 500 X\r\n b\r\nContent-Length: 14\r\n\r\n" + e42), Close()}),
       .request = abc,
       .line = Transport(R"(malformed header line " b")")},
      // Bytes that may stand nowhere in a URI are escaped in the request target and the Referer.
      {.name = "BytesThatMayNotStandInAUriAreEscaped",
       .args = {"abc"},
       .service = {Conn({Send(Redirect(302, "/a\"b\\c<d>e^f`{g|h}?x=\"y\""))}),
                   Conn({Send(Redirect(302, "/next"))}),
                   Conn({Send(Answer("500 Internal Server Error", e42))})},
       .request = abc,
       .followed = {Get("/a%22b%5Cc%3Cd%3Ee%5Ef%60%7Bg%7Ch%7D?x=%22y%22", kEndpoint),
                    Get("/next",
                        "http://localhost:12346/a%22b%5Cc%3Cd%3Ee%5Ef%60%7Bg%7Ch%7D?x=%22y%22")},
       .line = Prints("E42")},
      // A compressed redirect answer counts as having no Content-Length: its body is read up to
      // 2,048 decompressed bytes (here all of it) before the connection is closed.
      {.name = "GzipRedirectBodyIsReadUpTo2048DecompressedBytes",
       .args = {"abc"},
       .service = {Conn({Send("HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Encoding: gzip\r\n"
                              "Content-Length: " +
                              std::to_string(stored_gzip.size()) + "\r\n\r\n"),
                         Pause(milliseconds(100)), Send(stored_gzip), WatchEnd()}),
                   Conn({Send(Answer("500 Internal Server Error", e42))})},
       .request = abc,
       .followed = {Get("/next", kEndpoint)},
       .seen = {"eof"},
       .line = Prints("E42")},
      // The limit failure names the tenth Location as received, but for its password.
      {.name = "TenthRedirectIsNamedWithoutItsPassword",
       .args = {"abc"},
       .service = secret,
       .request = abc,
       .followed = secret_followed,
       .line = Prints(R"(Post "HTTP://u:***@localhost:12346/r 10": stopped after 10 redirects)")},
      // An empty "Location", or one of blanks only, names no target: it counts as absent.
      {.name = "EmptyLocationCountsAsAbsent",
       .args = {"abc"},
       .service = OneConnection({Send(Redirect(302, ""))}),
       .request = abc,
       .line = Transport("302 response missing Location header")},
      {.name = "BlankLocationIsNotFollowed",
       .args = {"abc"},
       .service = OneConnection(
           {Send(Answer("307 Temporary Redirect", R"({"code":"E307"})", "Location: \t \r\n"))}),
       .request = abc,
       .line = Prints("E307")},
  };

  // The redirect rules by status.
  for (int status : {301, 302, 303}) {
    const std::string code = std::to_string(status);
    rows.push_back({.name = "Status" + code + "IsFollowedAsGet",
                    .args = {"abc"},
                    .service = {Conn({Send(Redirect(status, "/next"))}),
                                Conn({Send(Answer("500 Internal Server Error", e42))})},
                    .request = abc,
                    .followed = {Get("/next", kEndpoint)},
                    .line = Prints("E42")});
    rows.push_back({.name = "Status" + code + "WithoutLocationFails",
                    .args = {"abc"},
                    .service = OneConnection({Send(Redirect(status, std::nullopt))}),
                    .request = abc,
                    .line = Transport(code + " response missing Location header")});
  }
  for (int status : {307, 308}) {
    const std::string code = std::to_string(status);
    rows.push_back({.name = "Status" + code + "RepeatsThePost",
                    .args = {"abc"},
                    .service = {Conn({Send(Redirect(status, "/again"))}),
                                Conn({Send(Answer("500 Internal Server Error", e42))})},
                    .request = abc,
                    .followed = {Repost("/again", kEndpoint)},
                    .line = Prints("E42")});
  }
  // Not followed: decoded into the error record like any other answer.
  for (auto [status, location] : {std::pair<int, const char*>{307, nullptr},
                                  {308, nullptr},
                                  {300, "/next"},
                                  {305, "/next"}}) {
    const std::string code = std::to_string(status);
    const std::string fields = location ? "Location: " + std::string(location) + "\r\n" : "";
    rows.push_back({.name = "Status" + code + (location ? "WithLocation" : "WithoutLocation") +
                            "IsNotFollowed",
                    .args = {"abc"},
                    .service = OneConnection({Send(
                        Answer(code + " Redirect", R"({"code":"E)" + code + R"("})", fields))}),
                    .request = abc,
                    .line = Prints("E" + code)});
  }
  return rows;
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
  if (!want.prefix.empty()) {
    EXPECT_EQ(line.substr(0, want.prefix.size()), want.prefix) << Printable(line);
    EXPECT_GT(line.size(), want.prefix.size()) << Printable(line);
    return;
  }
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
    if (delivery == Delivery::kByteByByte && (sent == 0 || sent > 1024)) continue;
    cases.push_back({std::move(row), delivery});
  }
  return cases;
}

// A failing case names its row instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.row.name; }

class Table : public ::testing::TestWithParam<Case> {};

TEST_P(Table, PrintsTheExpectedLine) {
  const Row& row = GetParam().row;
  if (row.not_under_wine != nullptr && ToolIsWindowsBuild()) GTEST_SKIP() << row.not_under_wine;
  ScriptedService service;
  std::string error;
  std::vector<int> held;  // the port bound but not listening
  if (row.listening) {
    ASSERT_TRUE(service.Start(row.service, GetParam().delivery, error)) << error;
  } else {
    held = OpenLoopbackSockets(kServicePort, /*listen=*/false, error);
    ASSERT_FALSE(held.empty()) << error;
  }

  ToolOutcome run = RunTheTool({.args = row.args, .env = row.env}, kRunLimit, error);
  service.Stop();
  for (int& fd : held) CloseFd(fd);
  ASSERT_EQ(error, "");

  ExpectCleanEnd(run);
  ExpectLine(OneLine(run), row.line);
  if (!row.listening) return;
  std::vector<std::string> want;
  if (row.request) want.push_back(*row.request);
  want.insert(want.end(), row.followed.begin(), row.followed.end());
  EXPECT_EQ(service.connections(), static_cast<int>(want.size())) << "one connection per request\n"
                                                                  << service.notes();
  std::vector<std::string> requests = service.requests();
  for (std::size_t i = 0; i < want.size() && i < requests.size(); ++i) {
    EXPECT_EQ(Printable(requests[i]), Printable(want[i])) << "request " << i + 1;
  }
  std::vector<std::string> seen = service.seen();
  seen.resize(std::min(seen.size(), row.seen.size()));
  EXPECT_EQ(seen, row.seen) << service.notes();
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
  ToolOutcome run = RunTheTool({.args = {"abc"}, .stdout_mode = GetParam()}, kRunLimit, error);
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

// --- The race of the two address families, with real sockets -----------------------------------
// Users' machines resolve localhost to ::1 first, then 127.0.0.1 (Windows always does; so does a
// stock Debian). These runs need that order and skip without it, except in the pass that sets
// QRC_LOCALHOST_BOTH_FAMILIES (scripts/test-both-families.sh), where a skip would hide a fault.
// Each family's port 12346 answers (with a code that names the family), refuses (bound, not
// listening), or never completes a connection: a listener whose accept queue is full and on which
// nobody accepts drops the connection request on loopback, and the connecting side waits.

enum class Port { kAnswers, kRefuses, kStalls };

// The two loopback ports of the service, each set up as a row asks, and a thread that answers on
// those that answer. Everything is closed when it goes.
class FamilyPorts {
 public:
  FamilyPorts() = default;
  FamilyPorts(const FamilyPorts&) = delete;
  FamilyPorts& operator=(const FamilyPorts&) = delete;
  ~FamilyPorts() {
    if (stop_write_ >= 0) (void)!::write(stop_write_, "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int* fd : {&stop_read_, &stop_write_}) CloseFd(*fd);
    for (int& fd : fds_) CloseFd(fd);
    for (int& fd : fillers_) CloseFd(fd);
  }

  bool Open(Port v6, Port v4, std::string& error) {
    fds_ = OpenLoopbackSockets(kServicePort, /*listen=*/false, error);  // 127.0.0.1, then ::1
    if (fds_.size() != 2) {
      if (error.empty()) error = "no IPv6 loopback";
      return false;
    }
    const std::pair<Port, int> ports[] = {{v4, 0}, {v6, 1}};
    std::vector<int> answering;
    for (const auto& [port, index] : ports) {
      const int fd = fds_[static_cast<std::size_t>(index)];
      if (port == Port::kAnswers) {
        if (::listen(fd, 16) != 0) return Failed("listen", error);
        answering.push_back(index);
      } else if (port == Port::kStalls && !Stall(fd, index == 1 ? AF_INET6 : AF_INET, error)) {
        return false;
      }
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Failed("pipe", error);
    stop_read_ = pipe_fds[0];
    stop_write_ = pipe_fds[1];
    thread_ = std::thread([this, answering] { Serve(answering); });
    return true;
  }

 private:
  static bool Failed(const char* what, std::string& error) {
    error = std::string(what) + ": " + std::strerror(errno);
    return false;
  }

  // Listens with the shortest accept queue and fills it with connections of our own, until one
  // stays pending: from then on, every further connection request is dropped.
  bool Stall(int fd, int family, std::string& error) {
    if (::listen(fd, 0) != 0) return Failed("listen", error);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return Failed("getsockname", error);
    }
    for (int i = 0; i < 8; ++i) {
      const int c = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (c < 0) return Failed("socket", error);
      fillers_.push_back(c);
      if (::connect(c, reinterpret_cast<sockaddr*>(&address), length) == 0) continue;
      if (errno != EINPROGRESS) return Failed("connect", error);
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 200) == 0) return true;  // still waiting: the queue is full
    }
    error = "the accept queue never filled";
    return false;
  }

  // Answers each connection on the answering ports with an error code that names the family.
  void Serve(const std::vector<int>& answering) {
    const Clock::time_point deadline = Clock::now() + seconds(60);
    std::vector<int> listeners;
    for (int index : answering) listeners.push_back(fds_[static_cast<std::size_t>(index)]);
    while (!listeners.empty()) {
      const int ready = WaitReadable(listeners, stop_read_, deadline);
      if (ready < 0) return;
      int c = AcceptPending(listeners[static_cast<std::size_t>(ready)]);
      if (c < 0) continue;
      const std::string body =
          answering[static_cast<std::size_t>(ready)] == 1 ? R"({"code":"V6"})" : R"({"code":"V4"})";
      std::string request;
      if (ReadRequest(c, stop_read_, deadline, 1 << 16, request) == ReadOutcome::kComplete) {
        (void)SendAll(c, Answer("500 Internal Server Error", body), false, stop_read_, deadline);
      }
      CloseFd(c);
    }
  }

  std::vector<int> fds_;      // 127.0.0.1, ::1
  std::vector<int> fillers_;  // our own connections that fill a stalled port's queue
  int stop_read_ = -1;
  int stop_write_ = -1;
  std::thread thread_;
};

// Whether localhost resolves to ::1 first and 127.0.0.1 after it, as on users' machines.
bool LocalhostIsV6ThenV4() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo("localhost", "12346", &hints, &list) != 0) return false;
  std::vector<int> families;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (families.empty() || families.back() != ai->ai_family) families.push_back(ai->ai_family);
  }
  ::freeaddrinfo(list);
  return families == std::vector<int>{AF_INET6, AF_INET};
}

struct RaceRow {
  const char* name;
  Port v6;
  Port v4;
  Line line;
  milliseconds at_least{0};  // the run takes at least this long
  bool quick = false;        // and no longer than a plain run, give or take well under 300 ms
};

struct RunTimed {
  std::string line;
  Clock::duration took;
};

RunTimed RunAgainst(Port v6, Port v4, milliseconds limit) {
  FamilyPorts ports;
  std::string error;
  EXPECT_TRUE(ports.Open(v6, v4, error)) << error;
  const Clock::time_point start = Clock::now();
  const ToolOutcome run = RunTheTool({.args = {"abc"}}, limit, error);
  const Clock::duration took = Clock::now() - start;
  EXPECT_EQ(error, "");
  ExpectCleanEnd(run);
  return {OneLine(run), took};
}

// The least of three runs: a busy machine only ever adds time.
Clock::duration Quickest(Port v6, Port v4) {
  Clock::duration least = Clock::duration::max();
  for (int i = 0; i < 3; ++i) least = std::min(least, RunAgainst(v6, v4, kRunLimit).took);
  return least;
}

std::vector<RaceRow> RaceRows() {
  const std::string v6 = kTransport + "dial tcp [::1]:12346: ";
  return {
      {"BothAnswerTheRequestGoesOverIpv6", Port::kAnswers, Port::kAnswers, Prints("V6")},
      {"Ipv6RefusesIpv4IsTriedAtOnce", Port::kRefuses, Port::kAnswers, Prints("V4"), {}, true},
      {"Ipv6NeverConnectsIpv4AfterTheHeadStart", Port::kStalls, Port::kAnswers, Prints("V4"),
       milliseconds(250)},
      {"OnlyIpv6Answers", Port::kAnswers, Port::kRefuses, Prints("V6")},
      {"NothingListensTheFirstFamilyIsNamed", Port::kRefuses, Port::kRefuses,
       PrintsOneOf({v6}, RefusedTexts())},
      {"Ipv6RefusesIpv4NeverConnectsTheFirstFamilysFailure", Port::kRefuses, Port::kStalls,
       PrintsOneOf({v6}, RefusedTexts()), seconds(29)},
      {"NeitherConnectsTimeOutOnIpv6", Port::kStalls, Port::kStalls, Prints(v6 + "i/o timeout"),
       seconds(29)},
  };
}

class FamilyRace : public ::testing::TestWithParam<RaceRow> {};

TEST_P(FamilyRace, ConnectsAsUsersMachinesDo) {
  if (!LocalhostIsV6ThenV4()) {
    ASSERT_EQ(std::getenv("QRC_LOCALHOST_BOTH_FAMILIES"), nullptr)
        << "localhost should resolve to ::1, then 127.0.0.1 in this pass";
    GTEST_SKIP() << "localhost does not resolve to ::1, then 127.0.0.1 here";
  }
  const RaceRow& row = GetParam();
  const milliseconds limit = row.at_least >= seconds(29) ? seconds(60) : kRunLimit;
  const RunTimed run = RunAgainst(row.v6, row.v4, limit);
  ExpectLine(run.line, row.line);
  EXPECT_GE(run.took, row.at_least);
  // Under a memory checker every start of the tool takes seconds, more or less: no bound on
  // time can tell a quick fallback from a slow one there (memcheck.sh sets QRC_TOOL_SLOW).
  if (row.quick && std::getenv("QRC_TOOL_SLOW") == nullptr) {
    const Clock::duration plain = Quickest(Port::kAnswers, Port::kAnswers);
    const Clock::duration fallback = std::min(run.took, Quickest(row.v6, row.v4));
    EXPECT_LT(fallback, plain + milliseconds(200))
        << "the other family waited for its head start: "
        << std::chrono::duration_cast<milliseconds>(fallback).count() << " ms against "
        << std::chrono::duration_cast<milliseconds>(plain).count() << " ms for a plain run";
  }
}

INSTANTIATE_TEST_SUITE_P(Localhost, FamilyRace, ::testing::ValuesIn(RaceRows()),
                         [](const ::testing::TestParamInfo<RaceRow>& p) { return p.param.name; });

}  // namespace
}  // namespace qrc::e2e
