// The system resolver's answer as the race's addresses, written once for both systems. Included by
// posix.cpp and windows.cpp after their own socket headers: it uses the sockaddr types, inet_ntop
// and the AF_ constants that those declare, which have the same names on both.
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

// Appends the IPv4 and IPv6 entries of a resolver list (addrinfo, ADDRINFOW), in its order, each
// named "<address>:<service>".
template <class AddressInfo>
void AppendDialAddresses(const AddressInfo* list, const std::string& service,
                         std::vector<DialAddress>& found) {
  for (const AddressInfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
        ai->ai_addrlen > sizeof(DialAddress::address)) {
      continue;
    }
    DialAddress address;
    address.family = ai->ai_family;
    std::memcpy(address.address.data(), ai->ai_addr, ai->ai_addrlen);
    address.length = ai->ai_addrlen;
    address.text = AddressText(ai->ai_addr) + ":" + service;
    found.push_back(std::move(address));
  }
}

}  // namespace qrc::platform
