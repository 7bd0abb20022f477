// The system resolver asked and its answer made into the race's addresses, written once for both
// systems. Included by posix.cpp and windows.cpp after their own socket headers: it uses the
// sockaddr types, inet_ntop and the AF_, SOCK_ and IPPROTO_ constants that those declare, which
// have the same names on both.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "dial_race.h"

namespace qrc::platform {

// How messages name an address: "127.0.0.1", "[::1]".
inline std::string AddressText(const sockaddr* sa) {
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

// Asks the system's resolver, `get_info` (getaddrinfo, GetAddrInfoW) with `free_info` for its list,
// for the TCP addresses of `host` and `service`, and appends the IPv4 and IPv6 ones in its order,
// each named "<address>:<service_text>". Returns the resolver's status: 0, or its failure's code.
template <class Char, class AddressInfo>
int LookupStreamAddresses(int (*get_info)(const Char*, const Char*, const AddressInfo*,
                                          AddressInfo**),
                          void (*free_info)(AddressInfo*), const Char* host, const Char* service,
                          const std::string& service_text, std::vector<DialAddress>& found) {
  AddressInfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  AddressInfo* list = nullptr;
  if (const int status = get_info(host, service, &hints, &list); status != 0) return status;
  for (const AddressInfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
        ai->ai_addrlen > sizeof(DialAddress::address)) {
      continue;
    }
    DialAddress address;
    address.family = ai->ai_family;
    std::memcpy(address.address.data(), ai->ai_addr, ai->ai_addrlen);
    address.length = ai->ai_addrlen;
    address.text = AddressText(ai->ai_addr) + ":" + service_text;
    found.push_back(std::move(address));
  }
  free_info(list);
  return 0;
}

}  // namespace qrc::platform
