// A stand-in for the system resolver in the end-to-end runs, loaded into the tool with LD_PRELOAD:
// each name under "resolver.test" fails with the failure its first label names (no such name, a
// temporary failure, a lasting one, a system error with its errno, an empty answer), as a resolver
// without a network cannot be made to; every other name goes to the C library's getaddrinfo.
#include <dlfcn.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>

namespace {

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

bool Is(const char* node, const char* name) {
  return node != nullptr && std::strcmp(node, name) == 0;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  if (Is(node, "noname.resolver.test")) return EAI_NONAME;
  if (Is(node, "again.resolver.test")) return EAI_AGAIN;
  if (Is(node, "fail.resolver.test")) return EAI_FAIL;
  if (Is(node, "system.resolver.test")) {
    errno = EMFILE;
    return EAI_SYSTEM;
  }
  if (Is(node, "empty.resolver.test")) {
    *res = nullptr;
    return 0;
  }
  static const auto real = reinterpret_cast<GetAddrInfo>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, res);
}
