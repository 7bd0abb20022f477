// What a scripted task service does on each connection, as data: the steps after the request is
// read (bytes sent, a pause, an orderly or abortive close, a connection kept open). The end-to-end
// service plays a script on real sockets; the in-process runner turns the same script into the
// byte source of a scripted connection. Portable: no sockets here.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qrc::exchange {

// One thing the service does on a connection.
struct Step {
  enum class Kind { kSend, kFill, kPause, kClose, kReset, kHang, kWatchEnd, kFail };
  Kind kind = Kind::kClose;
  std::string bytes{};    // for kSend; the failure's text for kFail
  std::size_t count = 0;  // for kFill; milliseconds for kPause
  // For kSend: bytes made when they are first sent (and kept), for answers that take a while to
  // make; only the rows that use them pay.
  const std::string& (*made)() = nullptr;

  // The bytes that kSend sends.
  const std::string& Sent() const { return made != nullptr ? made() : bytes; }
};

inline Step Send(std::string bytes) { return {Step::Kind::kSend, std::move(bytes)}; }
inline Step SendMade(const std::string& (*made)()) { return {Step::Kind::kSend, {}, 0, made}; }
// `count` copies of `byte`, made as they are sent, so that a large answer costs no memory up front.
inline Step Fill(char byte, std::size_t count) {
  return {Step::Kind::kFill, std::string(1, byte), count};
}
// Orderly close: the peer reads the end of the stream.
inline Step Close() { return {Step::Kind::kClose}; }
// Abortive close: the peer reads a connection reset (the system's own wording).
inline Step Reset() { return {Step::Kind::kReset}; }
// Waits this long before the next step, so that what follows arrives apart from what came before.
// On real sockets the pause ends early when the peer's next connection arrives: the peer went on
// without waiting for what follows, and seen() records "went on".
inline Step Pause(std::chrono::milliseconds ms) {
  return {Step::Kind::kPause, {}, static_cast<std::size_t>(ms.count())};
}
// Keeps the connection open, unread, with nothing more to come: a read that waits for more would
// wait for ever.
inline Step Hang() { return {Step::Kind::kHang}; }
// Keeps the connection open and unread, and goes on with the script. Once the request of the next
// connection has been read (or the script runs out, or the service stops), it looks at how the peer
// has ended this one, allowing kEndGrace for the news to arrive, and seen() records "eof" (an
// orderly close: nothing that had reached the peer was left unread), "reset" (an abortive close,
// as a close with received bytes unread gives) or "open".
inline Step WatchEnd() { return {Step::Kind::kWatchEnd}; }
inline constexpr std::chrono::milliseconds kEndGrace{200};
// The next read fails with this text. Scripted connections only: a socket has no such step.
inline Step Fail(std::string text) { return {Step::Kind::kFail, std::move(text)}; }

// What the service does with one accepted connection: read the request (the head and
// Content-Length bytes of body), then the steps in order. A connection whose steps end without
// kClose, kReset, kHang or kWatchEnd is closed in order.
struct ConnectionScript {
  bool read_request = true;
  std::vector<Step> steps{};
  // Scripted connections only: the dial itself fails, or writing the request does, with this text.
  std::optional<std::string> dial_failure{};
  std::optional<std::string> write_failure{};
};

}  // namespace qrc::exchange
