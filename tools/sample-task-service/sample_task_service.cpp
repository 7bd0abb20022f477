// A sample task service for trying the tool by hand. Listens on 127.0.0.1:12346 and [::1]:12346,
// serves one connection at a time, one request per connection, and answers POST /tasks by the
// package code in its JSON body: "missing" -> 404 {"code":"E404"}; "broken" -> 500
// {"code":"E500"}; any other code, none included -> 200 {"status":"queued"}. A body that is not a
// JSON object -> 400 {"code":"E400"}; another method or path -> 404 {"code":"ENOROUTE"}.
//
// Logs one line per request on standard error; runs until SIGINT or SIGTERM. Stop it before running
// the end-to-end tests, which need the same port.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loopback.h"

namespace {

using qrc::e2e::Clock;

// A request that takes longer, or is larger, than this is dropped.
constexpr auto kRequestTime = std::chrono::seconds(10);
constexpr std::size_t kMaxRequestBytes = 1 << 20;

int g_stop_write = -1;

void OnSignal(int) {
  char b = 's';
  // Nothing can be done about a failed write inside a signal handler.
  [[maybe_unused]] ssize_t n = write(g_stop_write, &b, 1);
}

// --- A small reader for the request body: a flat JSON object whose "spkgCode" is wanted --------

class BodyScanner {
 public:
  explicit BodyScanner(std::string_view text) : s_(text) {}

  // The "spkgCode" member of the top-level object (empty when absent), or nullopt when the body
  // is not one well-formed object.
  std::optional<std::string> PackageCode() {
    std::string code;
    Space();
    if (!Eat('{')) return std::nullopt;
    Space();
    if (Eat('}')) return code;
    while (true) {
      std::string key;
      Space();
      if (!String(&key)) return std::nullopt;
      Space();
      if (!Eat(':')) return std::nullopt;
      Space();
      if (key == "spkgCode" && Peek() == '"') {
        if (!String(&code)) return std::nullopt;
      } else if (!Value(0)) {
        return std::nullopt;
      }
      Space();
      if (Eat('}')) return code;
      if (!Eat(',')) return std::nullopt;
    }
  }

 private:
  static constexpr int kMaxDepth = 64;

  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool Eat(char c) {
    if (Peek() != c || pos_ >= s_.size()) return false;
    ++pos_;
    return true;
  }
  void Space() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) {
      ++pos_;
    }
  }

  static void AppendUtf8(std::string* out, unsigned cp) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (cp >> 18));
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool Hex4(unsigned* cp) {
    if (s_.size() - pos_ < 4) return false;
    *cp = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      *cp = *cp * 16 + d;
    }
    return true;
  }

  // A string with its escapes resolved into `out` (nullptr: skipped). A lone surrogate becomes
  // U+FFFD.
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    std::string sink;
    if (out == nullptr) out = &sink;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          *out += e;
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          unsigned cp;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            std::size_t back = pos_;
            pos_ += 2;
            unsigned low;
            if (Hex4(&low) && low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = back;
            }
          }
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
          AppendUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool Value(int depth) {
    if (depth > kMaxDepth) return false;
    Space();
    char c = Peek();
    if (c == '"') return String(nullptr);
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++pos_;
      Space();
      if (Eat(close)) return true;
      while (true) {
        if (c == '{') {
          Space();
          if (!String(nullptr)) return false;
          Space();
          if (!Eat(':')) return false;
        }
        if (!Value(depth + 1)) return false;
        Space();
        if (Eat(close)) return true;
        if (!Eat(',')) return false;
      }
    }
    // A number or a literal: taken loosely, as the bytes up to the next delimiter.
    std::size_t start = pos_;
    while (pos_ < s_.size() && std::string_view(",}] \t\r\n").find(s_[pos_]) == std::string::npos) {
      ++pos_;
    }
    return pos_ > start;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// --- Answers -------------------------------------------------------------------------------------

struct Reply {
  int status;
  const char* reason;
  const char* body;
};

Reply Decide(std::string_view request_line, std::string_view body,
             std::optional<std::string>* code_seen) {
  // "METHOD TARGET VERSION": only the method and the target matter here.
  std::size_t first = request_line.find(' ');
  std::size_t second = request_line.find(' ', first == std::string_view::npos ? 0 : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos ||
      request_line.substr(0, second) != "POST /tasks") {
    return {404, "Not Found", R"({"code":"ENOROUTE"})"};
  }
  std::optional<std::string> code = BodyScanner(body).PackageCode();
  if (!code) return {400, "Bad Request", R"({"code":"E400"})"};
  *code_seen = *code;
  if (*code == "missing") return {404, "Not Found", R"({"code":"E404"})"};
  if (*code == "broken") return {500, "Internal Server Error", R"({"code":"E500"})"};
  return {200, "OK", R"({"status":"queued"})"};
}

std::string Printable(std::string_view text) {
  std::string out;
  for (char byte : text) {
    auto c = static_cast<unsigned char>(byte);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void Serve(int fd, int stop_fd) {
  std::string raw;
  qrc::e2e::ReadOutcome got =
      qrc::e2e::ReadRequest(fd, stop_fd, Clock::now() + kRequestTime, kMaxRequestBytes, raw);
  if (got != qrc::e2e::ReadOutcome::kComplete) {
    std::fprintf(stderr, "dropped a connection: incomplete request (%zu bytes)\n", raw.size());
    return;
  }
  std::size_t head_end = raw.find("\r\n\r\n") + 4;
  std::string_view request_line = std::string_view(raw).substr(0, raw.find("\r\n"));
  std::string_view body = std::string_view(raw).substr(head_end);
  std::optional<std::string> code;
  Reply reply = Decide(request_line, body, &code);
  std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason +
                       "\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(std::string_view(reply.body).size() + 1) +
                       "\r\nConnection: close\r\n\r\n" + reply.body + "\n";
  qrc::e2e::SendAll(fd, answer, /*trickle=*/false, stop_fd, Clock::now() + kRequestTime);
  std::string seen = code ? " spkgCode=\"" + Printable(*code) + "\"" : "";
  std::fprintf(stderr, "%s%s -> %d %s\n", Printable(request_line).c_str(), seen.c_str(),
               reply.status, reply.body);
}

}  // namespace

int main() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return 1;
  g_stop_write = p[1];
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string error;
  std::vector<int> listeners =
      qrc::e2e::OpenLoopbackSockets(qrc::e2e::kServicePort, /*listen=*/true, error);
  if (listeners.empty()) {
    std::fprintf(stderr, "sample-task-service: cannot listen: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "sample-task-service: listening on 127.0.0.1:%u%s; Ctrl-C stops\n",
               qrc::e2e::kServicePort, listeners.size() > 1 ? " and [::1]:12346" : "");
  while (true) {
    // Waits in slices of an hour: the service runs until a signal writes to the stop pipe.
    int ready = qrc::e2e::WaitReadable(listeners, p[0], Clock::now() + std::chrono::hours(1));
    if (ready < 0) {
      if (qrc::e2e::WaitReadable({p[0]}, -1, Clock::now()) == 0) break;
      continue;
    }
    int fd = qrc::e2e::AcceptPending(listeners[static_cast<std::size_t>(ready)]);
    if (fd < 0) continue;
    Serve(fd, p[0]);
    close(fd);
  }
  for (int& fd : listeners) qrc::e2e::CloseFd(fd);
  std::fprintf(stderr, "sample-task-service: stopped\n");
  return 0;
}
