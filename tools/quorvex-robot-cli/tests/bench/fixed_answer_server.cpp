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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench_bodies.h"

namespace {

using qrc::bench::BodyKind;

constexpr std::size_t kDefaultBodyBytes = 100u * 1000u * 1000u;
constexpr std::size_t kPieceBytes = 1u << 20;  // the repeated piece of a body made on the fly
constexpr std::size_t kMaxRequestBytes = 64u * 1024u;
constexpr int kRequestTimeoutSeconds = 5;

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

int Listen(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::size_t ContentLength(std::string_view head) {
  constexpr std::string_view kName = "\r\ncontent-length:";
  std::string lower(head);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  const std::size_t at = lower.find(kName);
  if (at == std::string::npos) return 0;
  return std::strtoull(lower.c_str() + at + kName.size(), nullptr, 10);
}

// Reads the head and the body that its Content-Length announces; false when the peer went away.
bool ReadRequest(int fd) {
  std::string raw;
  char buf[4096];
  std::size_t want = 0;
  while (raw.size() < kMaxRequestBytes) {
    if (want == 0) {
      const std::size_t end = raw.find("\r\n\r\n");
      if (end != std::string::npos) want = end + 4 + ContentLength(raw.substr(0, end + 2));
    }
    if (want != 0 && raw.size() >= want) return true;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the client stopped reading early: its business
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Serve(int fd, const Answer& answer) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval timeout{kRequestTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (!ReadRequest(fd)) return;
  if (!SendAll(fd, answer.head) || !SendAll(fd, answer.body)) return;
  for (std::size_t i = 0; i < answer.repeats; ++i) {
    if (!SendAll(fd, answer.piece)) return;
  }
  SendAll(fd, answer.tail);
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

  std::vector<pollfd> listeners;
  for (const int family : {AF_INET, AF_INET6}) {
    const int fd = Listen(family, static_cast<std::uint16_t>(port));
    if (fd >= 0) listeners.push_back(pollfd{fd, POLLIN, 0});
  }
  if (listeners.empty()) {
    std::fprintf(stderr, "fixed-answer-server: cannot listen on port %ld: %s\n", port,
                 std::strerror(errno));
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);

  for (;;) {
    if (::poll(listeners.data(), listeners.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (pollfd& listener : listeners) {
      if ((listener.revents & POLLIN) == 0) continue;
      const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Serve(fd, answer);
      ::close(fd);
    }
  }
}
