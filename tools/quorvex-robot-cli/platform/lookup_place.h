// Whether a lookup on a POSIX system can wait, decided before it is made from the two small files
// that tell the C library's resolver where to look: nsswitch.conf and the hosts file. A lookup
// that cannot wait runs on the calling thread; any other one on the helper thread that the dial's
// time limit can abandon. Pure code: the files come through a reader, so that a test gives their
// contents. Dial (posix.cpp) reads the system's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dial_race.h"
#include "platform.h"

namespace qrc::platform {

inline constexpr const char* kNsswitchPath = "/etc/nsswitch.conf";
inline constexpr const char* kHostsPath = "/etc/hosts";

// A whole file's bytes, or nothing when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const char* path)>;

// The system's FileReader (TheSystemResolver) reads a regular file whole up to this size; a larger
// one, and anything that is not a regular file (a FIFO or a device, whose read could block), counts
// as one that cannot be read, and so sends the lookup to the helper thread.
inline constexpr std::size_t kMaxResolverFileBytes = 1 << 20;

// kCallingThread when the lookup of `host` cannot wait: `host` is a numeric IPv4 or IPv6 address,
// or the `hosts:` line of nsswitch.conf starts with `files`, with no action after it that goes on
// after a success, and a line of the hosts file names `host` (letter case aside). Else
// kHelperThread: no nsswitch.conf or no `hosts:` line (the C library's default asks DNS first),
// another source first, the name not in the hosts file, a file that cannot be read, or a line of
// either file that cannot be read as these rules say. Reads the hosts file only when nsswitch.conf
// has sent the lookup to it.
LookupPlace PlaceOfLookup(std::string_view host, const FileReader& read);

// What the POSIX Dial asks of the system to resolve a name: the files that the place of the
// lookup is decided from, the resolver itself (getaddrinfo; its addresses for host:port, or the
// text of its failure) and the helper thread. A test replaces any part.
struct SystemResolver {
  FileReader read_file;
  std::function<std::string(const std::string& host, std::uint16_t port,
                            std::vector<DialAddress>& found)>
      lookup;
  HelperThread helper;
};
SystemResolver TheSystemResolver();

// Dial (platform.h) through `resolver`.
Error DialThrough(const SystemResolver& resolver, std::string_view host, std::uint16_t port,
                  std::unique_ptr<Connection>& out);

}  // namespace qrc::platform
