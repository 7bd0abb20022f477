// Loopback TCP helpers for the test and sample services: socket set-up, one-request reading and
// deadline-bounded sending over poll(2). Every descriptor is close-on-exec so that a tool started
// by a test never inherits a listening socket or a held connection.
#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qrc::e2e {
namespace {

// Pause between the bytes of a trickled send, long enough for each to travel as its own segment.
constexpr int kTrickleGapMs = 2;

int MillisUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1000));
}

bool StopRequested(int stop_fd) {
  if (stop_fd < 0) return false;
  pollfd p{stop_fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// Polls `fd` for `events` together with `stop_fd`; true when `fd` is ready.
bool WaitFor(int fd, short events, int stop_fd, Clock::time_point deadline) {
  while (true) {
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    nfds_t n = stop_fd >= 0 ? 2 : 1;
    int timeout = MillisUntil(deadline);
    int r = poll(p, n, timeout);
    if (r < 0 && errno != EINTR) return false;
    if (n == 2 && (p[1].revents & POLLIN) != 0) return false;
    if (r > 0 && p[0].revents != 0) return true;
    if (Clock::now() >= deadline) return false;
  }
}

// One socket of `family`; on failure -1, with the reason in `error` and `failure`.
int OpenOne(int family, std::uint16_t port, bool listen_now, std::string& error, int& failure) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    failure = errno;
    error = std::string("socket: ") + std::strerror(failure);
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc == 0 && listen_now) rc = listen(fd, 16);
  if (rc != 0) {
    failure = errno;
    error = std::string(family == AF_INET ? "127.0.0.1" : "[::1]") + ":" + std::to_string(port) +
            ": " + std::strerror(failure);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::vector<int> OpenLoopbackSockets(std::uint16_t port, bool listen_now, std::string& error) {
  std::vector<int> fds;
  int failure = 0;
  int v4 = OpenOne(AF_INET, port, listen_now, error, failure);
  if (v4 < 0) return fds;
  fds.push_back(v4);
  // No IPv6 loopback on this machine: IPv4 alone. A ::1 that exists but is taken is a failure.
  std::string v6_error;
  int v6 = OpenOne(AF_INET6, port, listen_now, v6_error, failure);
  if (v6 >= 0) {
    fds.push_back(v6);
  } else if (failure != EAFNOSUPPORT && failure != EADDRNOTAVAIL) {
    close(v4);
    fds.clear();
    error = v6_error;
  }
  return fds;
}

int WaitReadable(const std::vector<int>& fds, int stop_fd, Clock::time_point deadline) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  if (stop_fd >= 0) p.push_back({stop_fd, POLLIN, 0});
  while (true) {
    for (auto& e : p) e.revents = 0;
    int r = poll(p.data(), p.size(), MillisUntil(deadline));
    if (r < 0 && errno != EINTR) return -1;
    if (stop_fd >= 0 && (p.back().revents & POLLIN) != 0) return -1;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (p[i].revents != 0) return static_cast<int>(i);
    }
    if (Clock::now() >= deadline) return -1;
  }
}

int AcceptPending(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return -1;
  int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return -1;
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return c;
}

std::size_t ContentLengthOf(std::string_view head) {
  constexpr std::string_view kName = "content-length:";
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    if (line.size() < kName.size()) continue;
    bool match = std::equal(kName.begin(), kName.end(), line.begin(), [](char a, char b) {
      return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
    });
    if (!match) continue;
    std::string_view value = line.substr(kName.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty() || value.size() > 15) return 0;
    std::size_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
  }
  return 0;
}

ReadOutcome ReadRequest(int fd, int stop_fd, Clock::time_point deadline, std::size_t max_bytes,
                        std::string& raw) {
  std::size_t want = 0;  // total bytes of head and body, known once the head is complete
  char buf[4096];
  while (true) {
    if (want == 0) {
      std::size_t end = raw.find("\r\n\r\n");
      if (end != std::string::npos) {
        want = end + 4 + ContentLengthOf(std::string_view(raw).substr(0, end + 2));
      }
    }
    if (want != 0 && raw.size() >= want) return ReadOutcome::kComplete;
    if (raw.size() >= max_bytes) return ReadOutcome::kTooLarge;
    if (!WaitFor(fd, POLLIN, stop_fd, deadline)) {
      return StopRequested(stop_fd) ? ReadOutcome::kStopped : ReadOutcome::kTimedOut;
    }
    ssize_t n = recv(fd, buf, std::min(sizeof buf, max_bytes - raw.size()), MSG_DONTWAIT);
    if (n == 0) return ReadOutcome::kPeerClosed;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return ReadOutcome::kFailed;
    }
    raw.append(buf, static_cast<std::size_t>(n));
  }
}

bool SendAll(int fd, std::string_view data, bool trickle, int stop_fd, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!WaitFor(fd, POLLOUT, stop_fd, deadline)) return false;
    std::size_t piece = trickle ? 1 : data.size();
    ssize_t n = send(fd, data.data(), piece, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    if (trickle && !data.empty()) {
      pollfd p{stop_fd, POLLIN, 0};
      if (poll(&p, stop_fd >= 0 ? 1 : 0, kTrickleGapMs) > 0) return false;
    }
  }
  return true;
}

void ResetAndClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace qrc::e2e
