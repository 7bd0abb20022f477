// The parts of connecting that are the same on every system: resolution bounded by the dial time
// limit, and the race of the two address families (the first address's family first, the other
// one after a head start, the first connection winning). The system's own calls sit behind
// DialSockets and a lookup function; posix.cpp and windows.cpp supply them. Pure logic: testable
// with a scripted DialSockets and its own clock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../error.h"

namespace qrc::platform {

using DialClock = std::chrono::steady_clock;

// The dial's time limits, each tied to what it produces.
inline constexpr auto kDialTimeout = std::chrono::seconds(30);  // -> "i/o timeout"
inline constexpr auto kOtherFamilyHeadStart = std::chrono::milliseconds(300);
inline constexpr std::string_view kDialTimeoutText = "i/o timeout";
inline constexpr std::string_view kNoAddressText = "no such host";

// One address to connect to: its family, the bytes of its socket address, and how messages name it.
struct DialAddress {
  int family = 0;
  std::array<unsigned char, 128> address{};  // a sockaddr_storage's worth
  std::size_t length = 0;
  std::string text;  // "127.0.0.1:12346", "[::1]:12346"
};

// What the race needs of the system's sockets. A handle is the system's socket.
class DialSockets {
 public:
  using Handle = std::uintptr_t;
  // What Wait saw of a handle: nothing yet, or settled (connected or failed; Outcome tells).
  // Some systems report a failed attempt apart from a connected one: both bits may be set.
  static constexpr std::uint8_t kSettledWritable = 1;
  static constexpr std::uint8_t kSettledFailed = 2;

  virtual ~DialSockets() = default;
  virtual DialClock::time_point Now() = 0;
  // Starts connecting to `address` without waiting: true with the socket in `handle`, or false
  // with the system's message when the attempt fails at once. `other_family_behind`: the other
  // family still has addresses to try after this attempt, so a refusal is worth more at once than
  // after the system's own retries; for the last family's attempts it is false.
  virtual bool Start(const DialAddress& address, bool other_family_behind, Handle& handle,
                     std::string& message) = 0;
  // Waits until one of `pending` (not empty) settles, or until `until`; sets events[i] for each
  // one that did. False with the system's message when waiting itself fails.
  virtual bool Wait(std::span<const Handle> pending, std::span<std::uint8_t> events,
                    DialClock::time_point until, std::string& message) = 0;
  // Of a handle that Wait saw settle: an empty text when it is connected, else the system's
  // message for the failure.
  virtual std::string Outcome(Handle handle, std::uint8_t events) = 0;
  virtual void Close(Handle handle) = 0;
};

// Connects to one of `addresses` (not empty; in the resolver's order). The first address's
// family is tried first, its addresses one after another; the other family starts `head_start`
// later, or at once when the first family has failed. A first-family attempt is started with
// `other_family_behind` while the other family has addresses it has not yet given up on. The
// first connection wins: its handle is put in `winner` and every other socket is closed.
// Failures: the first family's first failure ("dial tcp <address>: <message>"), else the other
// family's. At `deadline`: the first family's first failure if it had one, else
// "dial tcp <address>: i/o timeout" for the first family's address being tried, whatever the
// other family is doing.
Error RaceFamilies(DialSockets& sockets, const std::vector<DialAddress>& addresses,
                   DialClock::time_point deadline, DialClock::duration head_start,
                   DialSockets::Handle& winner);

// The system's resolver, called on a thread of its own: fills `addresses`, or gives the text of
// its failure (the part after "dial tcp: lookup <host>: ").
using LookupFunction = std::function<std::string(std::vector<DialAddress>& addresses)>;

// Starts `work` on a detached thread of its own; false when the system cannot start one.
using ThreadStarter = bool (*)(std::function<void()> work);
bool StartDetachedThread(std::function<void()> work);

// Runs `lookup` on a thread that `start` makes, so that a resolver that hangs is still bounded by
// `deadline`; the thread owns its state and may outlive the call. When no thread can be started,
// `lookup` runs on the calling thread instead, unbounded: a late answer beats none. Failures:
// "dial tcp: lookup <host>: <text>", with "i/o timeout" at the deadline and "no such host" for an
// empty answer.
Error ResolveBounded(std::string_view host, DialClock::time_point deadline,
                     const LookupFunction& lookup, std::vector<DialAddress>& addresses,
                     ThreadStarter start = StartDetachedThread);

// The whole dial but the system's own set-up: resolves `host` through `lookup` and races the
// families, within kDialTimeout of now altogether.
Error ResolveAndRace(DialSockets& sockets, std::string_view host, const LookupFunction& lookup,
                     DialSockets::Handle& winner);

}  // namespace qrc::platform
