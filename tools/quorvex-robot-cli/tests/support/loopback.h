// Loopback TCP helpers shared by the end-to-end suite's scripted service, the sample task service
// and the benchmarks' fixed-answer server: sockets on
// 127.0.0.1 and [::1] for one port, reading one HTTP request, and sending bytes. POSIX only. Every
// wait is bounded by a deadline and ends early when a stop descriptor becomes readable; nothing
// here retries, logs or knows what an answer should hold.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qrc::e2e {

using Clock = std::chrono::steady_clock;

// The task service's fixed port, which the tool's endpoint names (task_submission.cpp). Stated
// here on purpose: the services listen where the tool must connect, so a tool that dialled another
// port would fail the suite.
inline constexpr std::uint16_t kServicePort = 12346;

// Opens TCP sockets bound to 127.0.0.1:`port` and [::1]:`port` (IPv6 only, SO_REUSEADDR,
// close-on-exec), listening when `listen` is true. A machine without an IPv6 loopback gets the IPv4
// socket alone. A socket that is bound but not listening holds the port so that connections to it
// are refused. On failure every socket opened is closed, the result is empty and `error` says why.
std::vector<int> OpenLoopbackSockets(std::uint16_t port, bool listen, std::string& error);

// Waits until one of `fds` is readable. Returns its index, or -1 when `stop_fd` (ignored if < 0)
// became readable or `deadline` passed.
int WaitReadable(const std::vector<int>& fds, int stop_fd, Clock::time_point deadline);

// Accepts one pending connection on the listening socket `fd` with close-on-exec and TCP_NODELAY.
// Returns -1 when none is pending.
int AcceptPending(int fd);

enum class ReadOutcome { kComplete, kPeerClosed, kStopped, kTimedOut, kTooLarge, kFailed };

// Reads one request from `fd` into `raw`: the head up to and including the empty line, then as
// many body bytes as its Content-Length field says (none without one). Bytes that arrive beyond
// that are kept in `raw` too. At most `max_bytes` are read in all.
ReadOutcome ReadRequest(int fd, int stop_fd, Clock::time_point deadline, std::size_t max_bytes,
                        std::string& raw);

// Sends all of `data` (one byte per segment, a few milliseconds apart, when `trickle` is true).
// Never raises SIGPIPE. False when the peer went away, `stop_fd` fired or `deadline` passed.
bool SendAll(int fd, std::string_view data, bool trickle, int stop_fd, Clock::time_point deadline);

// Closes `fd` so that the peer gets a reset instead of an orderly end (SO_LINGER with time 0).
void ResetAndClose(int fd);

// Closes `fd` if it is open; sets it to -1.
void CloseFd(int& fd);

// The value of the request head's Content-Length field (letter case ignored), 0 when absent or
// not a plain decimal number.
std::size_t ContentLengthOf(std::string_view head);

}  // namespace qrc::e2e
