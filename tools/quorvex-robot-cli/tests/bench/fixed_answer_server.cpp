// A loopback HTTP server for scripts/bench.sh that answers every request with one fixed answer:
//
//   fixed-answer-server --port N --answer KIND [--bytes N] [--gzip]
//
// KIND: small: {"code":"E42"}. mixed, strings, whitespace: a generated body of that kind of
// --bytes bytes (default 100 MB), held in memory, gzip-compressed with --gzip. members, spaces:
// --bytes bytes of mixed members, or of blanks, made on the fly from a 1 MiB piece sent again and
// again, so that a 1 GB answer costs the server no more memory than a 10 MB one. Every body ends
// in "code":"E42"} and comes with status 400.
//
// Listens on 127.0.0.1 and [::1], serves one connection at a time: reads the request head and its
// Content-Length bytes, writes the answer (Content-Length framing), closes. Prints "ready" on
// standard output once listening; runs until it is killed. POSIX only.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench_bodies.h"
#include "loopback.h"

namespace {

using qrc::bench::BodyKind;

constexpr std::size_t kDefaultBodyBytes = 100u * 1000u * 1000u;
constexpr std::size_t kPieceBytes = 1u << 20;  // the repeated piece of a body made on the fly
constexpr std::size_t kMaxRequestBytes = 64u * 1024u;
constexpr auto kRequestTimeout = std::chrono::seconds(5);
constexpr auto kSendTimeout = std::chrono::minutes(10);  // for one piece of the answer

// The answer as sent: `head`, `body`, `piece` `repeats` times, `tail`.
struct Answer {
  std::string head;
  std::string body;
  std::string piece;
  std::size_t repeats = 0;
  std::string tail;
};

std::string Head(std::size_t length, bool gzip) {
  std::string head = "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\n";
  if (gzip) head += "Content-Encoding: gzip\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  return head;
}

// "{", `piece` as often as fits, blanks, the end: exactly `bytes` bytes, never held whole.
Answer Streamed(std::string piece, std::size_t bytes) {
  Answer answer;
  const std::size_t fixed = 1 + qrc::bench::kBodyEnd.size();
  const std::size_t room = bytes > fixed ? bytes - fixed : 0;
  answer.repeats = piece.empty() ? 0 : room / piece.size();
  answer.body = "{";
  answer.tail.assign(room - answer.repeats * piece.size(), ' ');
  answer.tail += qrc::bench::kBodyEnd;
  answer.piece = std::move(piece);
  answer.head = Head(1 + answer.repeats * answer.piece.size() + answer.tail.size(), false);
  return answer;
}

bool MakeAnswer(std::string_view kind, std::size_t bytes, bool gzip, Answer& answer) {
  if (kind == "members" || kind == "spaces") {
    if (gzip) return false;
    std::string piece = kind == "members" ? qrc::bench::MemberRun(BodyKind::kMixed, kPieceBytes)
                                          : std::string(kPieceBytes, ' ');
    answer = Streamed(std::move(piece), bytes);
    return true;
  }
  if (kind == "small") {
    answer.body = qrc::bench::kTypicalErrorBody;
  } else if (kind == "mixed") {
    answer.body = qrc::bench::GenerateBody(BodyKind::kMixed, bytes);
  } else if (kind == "strings") {
    answer.body = qrc::bench::GenerateBody(BodyKind::kStrings, bytes);
  } else if (kind == "whitespace") {
    answer.body = qrc::bench::GenerateBody(BodyKind::kWhitespace, bytes);
  } else {
    return false;
  }
  if (gzip) answer.body = qrc::bench::GzipMember(answer.body);
  answer.head = Head(answer.body.size(), gzip);
  return true;
}

// Reads the request head and its Content-Length bytes, then writes the answer; a client that
// stops reading early is its own business.
void Serve(int fd, const Answer& answer) {
  using qrc::e2e::Clock;
  std::string request;
  if (qrc::e2e::ReadRequest(fd, -1, Clock::now() + kRequestTimeout, kMaxRequestBytes, request) !=
      qrc::e2e::ReadOutcome::kComplete) {
    return;
  }
  const auto send = [&](std::string_view data) {
    return qrc::e2e::SendAll(fd, data, false, -1, Clock::now() + kSendTimeout);
  };
  if (!send(answer.head) || !send(answer.body)) return;
  for (std::size_t i = 0; i < answer.repeats; ++i) {
    if (!send(answer.piece)) return;
  }
  send(answer.tail);
}

int Usage() {
  std::fputs(
      "usage: fixed-answer-server --port N "
      "--answer small|mixed|strings|whitespace|members|spaces [--bytes N] [--gzip]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0;
  std::string kind;
  std::size_t bytes = kDefaultBodyBytes;
  bool gzip = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--gzip") {
      gzip = true;
    } else if (i + 1 == argc) {
      return Usage();
    } else if (flag == "--port") {
      port = std::strtol(argv[++i], nullptr, 10);
    } else if (flag == "--answer") {
      kind = argv[++i];
    } else if (flag == "--bytes") {
      bytes = std::strtoull(argv[++i], nullptr, 10);
    } else {
      return Usage();
    }
  }
  Answer answer;
  if (port <= 0 || port > 65535 || !MakeAnswer(kind, bytes, gzip, answer)) return Usage();

  std::string error;
  const std::vector<int> listeners =
      qrc::e2e::OpenLoopbackSockets(static_cast<std::uint16_t>(port), true, error);
  if (listeners.empty()) {
    std::fprintf(stderr, "fixed-answer-server: cannot listen on port %ld: %s\n", port,
                 error.c_str());
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);

  for (;;) {
    const int ready = qrc::e2e::WaitReadable(listeners, -1, qrc::e2e::Clock::time_point::max());
    if (ready < 0) continue;
    int fd = qrc::e2e::AcceptPending(listeners[static_cast<std::size_t>(ready)]);
    if (fd < 0) continue;
    Serve(fd, answer);
    qrc::e2e::CloseFd(fd);
  }
}
