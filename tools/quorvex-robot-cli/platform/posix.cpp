// The platform layer for POSIX systems: name resolution through the system resolver, TCP
// connections with both address families raced, keep-alive, raw writes to standard output.
// It knows nothing of HTTP; its texts are the causes that the exchange wraps.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform.h"

namespace qrc::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Connection time limits, each tied to the outcome it produces.
constexpr auto kDialTimeout = std::chrono::seconds(30);           // -> "i/o timeout"
constexpr auto kOtherFamilyHeadStart = std::chrono::milliseconds(300);
constexpr int kKeepAliveIdleSeconds = 30;
constexpr int kKeepAliveIntervalSeconds = 30;

constexpr const char* kTimeoutText = "i/o timeout";
constexpr const char* kNoAddressText = "no such host";

std::string SystemMessage(int err) { return std::strerror(err); }

class SocketConnection final : public Connection {
 public:
  explicit SocketConnection(int fd) : fd_(fd) {}
  ~SocketConnection() override { ::close(fd_); }  // no retry on EINTR: the descriptor is gone
  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;

  std::size_t Read(char* buf, std::size_t cap, Error& error) override {
    if (done_) {
      if (!failure_.empty()) error = Error(failure_);
      return 0;
    }
    for (;;) {
      if (interrupted_.load()) return Finish(kReadInterruptedText, error);
      ssize_t n = ::recv(fd_, buf, cap, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      if (interrupted_.load()) return Finish(kReadInterruptedText, error);
      if (n < 0) return Finish(SystemMessage(errno), error);
      done_ = true;
      return 0;
    }
  }

  // Nothing to set up: shutdown() stops a blocked recv without the socket waiting any other way.
  bool EnableInterruptibleReads() override { return true; }

  // On Linux, shutdown(SHUT_RD) wakes a recv blocked on this socket in another thread and makes
  // every later recv return at once; unlike close() it leaves the descriptor in place, so its
  // number cannot be reused under the reader (only the destructor closes it, once the reader is
  // done). Nothing is sent to the peer. The flag, set first, makes the 0 that recv then gives a
  // failure, not the peer's orderly end.
  void InterruptReads() override {
    interrupted_.store(true);
    (void)::shutdown(fd_, SHUT_RD);  // ENOTCONN after a reset: recv does not block then either
  }

  Error WriteAll(const char* data, std::size_t size) override {
    while (size > 0) {
      // MSG_NOSIGNAL: a peer that has gone away gives EPIPE here, never SIGPIPE.
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(SystemMessage(errno));
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return Error();
  }

 private:
  std::size_t Finish(std::string failure, Error& error) {
    done_ = true;
    failure_ = std::move(failure);
    error = Error(failure_);
    return 0;
  }

  int fd_;
  bool done_ = false;
  std::string failure_;
  std::atomic<bool> interrupted_{false};
};

std::string AddressText(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return std::string("[") + text + "]";
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
  return text;
}

struct Candidate {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string text;  // "127.0.0.1:12346", "[::1]:12346"
};

// Resolution runs on a helper thread so that a resolver that hangs is still bounded by the dial
// time limit; the thread owns its copy of the state and may outlive the call.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  int status = 0;
  int system_error = 0;
  std::vector<Candidate> candidates;
};

void RunLookup(const std::shared_ptr<Lookup>& lookup, std::string host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  int system_error = errno;
  std::vector<Candidate> candidates;
  if (status == 0) {
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
          ai->ai_addrlen > sizeof(sockaddr_storage)) {
        continue;
      }
      Candidate c;
      std::memcpy(&c.address, ai->ai_addr, ai->ai_addrlen);
      c.length = ai->ai_addrlen;
      c.text = AddressText(ai->ai_addr) + ":" + service;
      candidates.push_back(std::move(c));
    }
    ::freeaddrinfo(list);
  }
  std::lock_guard<std::mutex> lock(lookup->mutex);
  lookup->status = status;
  lookup->system_error = system_error;
  lookup->candidates = std::move(candidates);
  lookup->done = true;
  lookup->done_signal.notify_all();
}

std::string LookupFailureText(std::string_view host, int status, int system_error) {
  std::string cause = "dial tcp: lookup ";
  cause += host;
  cause += ": ";
  if (status == EAI_SYSTEM) {
    cause += SystemMessage(system_error);
  } else if (status == 0) {
    cause += kNoAddressText;
  } else {
    cause += ::gai_strerror(status);
  }
  return cause;
}

void EnableKeepAlive(int fd) {
  // Best effort: a system that refuses a keep-alive option still gets a working connection.
  int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int idle = kKeepAliveIdleSeconds;
  int interval = kKeepAliveIntervalSeconds;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// One family's addresses, tried one after another.
struct FamilyAttempt {
  std::vector<const Candidate*> queue;
  std::size_t next = 0;
  int fd = -1;
  const Candidate* current = nullptr;
  bool started = false;
  std::string first_failure;  // "dial tcp <address>: <message>"

  bool finished() const { return started && fd < 0 && next >= queue.size(); }

  void Fail(const Candidate& c, int err) {
    if (first_failure.empty()) first_failure = "dial tcp " + c.text + ": " + SystemMessage(err);
  }

  // Starts connecting to the next address that does not fail at once.
  void StartNext() {
    started = true;
    while (fd < 0 && next < queue.size()) {
      const Candidate& c = *queue[next++];
      int s = ::socket(c.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (s < 0) {
        Fail(c, errno);
        continue;
      }
      int rc = ::connect(s, reinterpret_cast<const sockaddr*>(&c.address), c.length);
      if (rc == 0 || errno == EINPROGRESS) {
        // Settled by poll, also when connected at once: a connected socket polls writable.
        fd = s;
        current = &c;
        return;
      }
      Fail(c, errno);
      ::close(s);
    }
  }

  // Called when poll reports the pending socket; true when it is connected.
  bool Settle() {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return true;
    Fail(*current, err);
    ::close(fd);
    fd = -1;
    StartNext();
    return false;
  }

  void Abandon() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

void PrepareProcess() {
  // A closed standard output or a reset connection must give an error value, never a signal.
  ::signal(SIGPIPE, SIG_IGN);
}

std::optional<std::string> GetEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void WriteOutputLine(std::string_view line) {
  std::string bytes(line);
  bytes.push_back('\n');
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the outcome of the write is not looked at
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

Error Dial(std::string_view host, std::uint16_t port, std::unique_ptr<Connection>& out) {
  const Clock::time_point deadline = Clock::now() + kDialTimeout;

  auto lookup = std::make_shared<Lookup>();
  std::thread(RunLookup, lookup, std::string(host), port).detach();
  std::vector<Candidate> candidates;
  {
    std::unique_lock<std::mutex> lock(lookup->mutex);
    if (!lookup->done_signal.wait_until(lock, deadline, [&] { return lookup->done; })) {
      return Error("dial tcp: lookup " + std::string(host) + ": " + kTimeoutText);
    }
    if (lookup->status != 0 || lookup->candidates.empty()) {
      return Error(LookupFailureText(host, lookup->status, lookup->system_error));
    }
    candidates = std::move(lookup->candidates);
  }

  // The family of the first address goes first; the other one gets a head start of 300 ms.
  FamilyAttempt primary;
  FamilyAttempt secondary;
  const sa_family_t first_family = candidates.front().address.ss_family;
  for (const Candidate& c : candidates) {
    (c.address.ss_family == first_family ? primary : secondary).queue.push_back(&c);
  }
  const Clock::time_point secondary_start = Clock::now() + kOtherFamilyHeadStart;

  primary.StartNext();
  FamilyAttempt* winner = nullptr;

  while (winner == nullptr) {
    const Clock::time_point now = Clock::now();
    if (!secondary.started && !secondary.queue.empty() &&
        (primary.finished() || now >= secondary_start)) {
      secondary.StartNext();
    }
    const bool secondary_done = secondary.queue.empty() || secondary.finished();
    if (primary.finished() && secondary_done) {
      return Error(!primary.first_failure.empty() ? primary.first_failure
                                                  : secondary.first_failure);
    }
    if (now >= deadline) {
      const Candidate* at = primary.current != nullptr ? primary.current : secondary.current;
      primary.Abandon();
      secondary.Abandon();
      return Error("dial tcp " + (at != nullptr ? at->text : std::string(host)) + ": " +
                   kTimeoutText);
    }

    pollfd fds[2];
    FamilyAttempt* owners[2];
    nfds_t count = 0;
    for (FamilyAttempt* f : {&primary, &secondary}) {
      if (f->fd >= 0) {
        fds[count] = pollfd{f->fd, POLLOUT, 0};
        owners[count] = f;
        ++count;
      }
    }
    Clock::time_point wake = deadline;
    if (!secondary.started && !secondary.queue.empty() && secondary_start < wake) {
      wake = secondary_start;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    int ready = ::poll(fds, count, static_cast<int>(wait < 0 ? 0 : wait + 1));
    if (ready < 0) {
      if (errno == EINTR) continue;
      primary.Abandon();
      secondary.Abandon();
      return Error("dial tcp " + candidates.front().text + ": " + SystemMessage(errno));
    }
    for (nfds_t i = 0; i < count && winner == nullptr; ++i) {
      if (fds[i].revents != 0 && owners[i]->Settle()) winner = owners[i];
    }
  }

  FamilyAttempt* loser = winner == &primary ? &secondary : &primary;
  loser->Abandon();
  int fd = winner->fd;
  winner->fd = -1;
  // Back to blocking reads and writes: the exchange has no time limit once connected.
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  EnableKeepAlive(fd);
  out = std::make_unique<SocketConnection>(fd);
  return Error();
}

}  // namespace qrc::platform
