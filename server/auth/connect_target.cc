// CONNECT targets: what the access check and the tunnel share, so that the
// address the check vets is the address the tunnel uses.
#include "server/auth/connect_target.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// Turns the text of a CONNECT request into one socket address and judges that address.
// HTTunnel_parseTarget splits host and port, HTTunnel_resolve picks a single address and stores
// the port in it, and HTTunnel_isForbidden tests the numeric address, never the name. The same
// sockaddr_storage has to be handed on after the test, since a second lookup of the name may give
// another address. IPv4 values are tested here in host order, so callers apply ntohl first.
bool ipv4Forbidden(uint32_t a) {  // host order
  return (a >> 24) == 0 || (a >> 24) == 127 || (a >> 16) == 0xA9FE;
}

// One of this host's interface addresses (either family).
bool ownAddress(const sockaddr_storage* address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool own = false;
  for (ifaddrs* i = list; i && !own; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr. Only the address itself is compared
    // below, not the port.
    if (!i->ifa_addr || i->ifa_addr->sa_family != address->ss_family) continue;
    if (address->ss_family == AF_INET) {
      own = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr ==
            reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
    } else if (address->ss_family == AF_INET6) {
      own = memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                   &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, sizeof(in6_addr)) == 0;
    }
  }
  freeifaddrs(list);
  return own;
}

// An IPv4-mapped IPv6 address becomes the IPv4 address it stands for.
void unmap(sockaddr_storage* address) {
  if (address->ss_family != AF_INET6) return;
  auto* six = reinterpret_cast<sockaddr_in6*>(address);
  if (!IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) return;
  sockaddr_in four{};
  four.sin_family = AF_INET;
  four.sin_port = six->sin6_port;
  memcpy(&four.sin_addr, six->sin6_addr.s6_addr + 12, 4);
  memset(address, 0, sizeof *address);
  memcpy(address, &four, sizeof four);
}

}  // namespace

void HTTunnel_setPort(sockaddr_storage* address, unsigned port) {
  if (address->ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(address)->sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(static_cast<uint16_t>(port));
  }
}

// *host can be written even when the result is false, so use the outputs only after true.
bool HTTunnel_parseTarget(const char* text, std::string* host, unsigned* port) {
  if (!text || !*text) return false;
  std::string t = text;
  std::string portText;
  bool hasPort = false;
  // "[::1]:8443" gives the host "::1" and the port text "8443"; "[::1]" alone leaves hasPort
  // false.
  if (t[0] == '[') {
    size_t close = t.find(']');
    if (close == std::string::npos) return false;
    *host = t.substr(1, close - 1);
    std::string after = t.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      portText = after.substr(1);
      hasPort = true;
    }
    in6_addr probe{};
    if (inet_pton(AF_INET6, host->c_str(), &probe) != 1) return false;
  } else {
    // Splitting at the last colon lets the check below catch a bare IPv6 literal: "fe80::1" splits
    // into "fe80:" and "1", and the colon left in the host refuses it.
    size_t colon = t.rfind(':');
    if (colon != std::string::npos) {
      *host = t.substr(0, colon);
      portText = t.substr(colon + 1);
      hasPort = true;
    } else {
      *host = t;
    }
    if (host->find(':') != std::string::npos) return false;  // an unbracketed IPv6 literal
  }
  if (host->empty()) return false;
  if (!hasPort) {
    *port = 443;
    return true;
  }
  // "host:" has a port separator but no digits and is refused rather than given the default. Five
  // digits at most keep strtoul far from overflow; "99999" passes here and fails the range test.
  if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  unsigned long p = strtoul(portText.c_str(), nullptr, 10);
  if (p < 1 || p > 65535) return false;
  *port = static_cast<unsigned>(p);
  return true;
}

int HTTunnel_resolve(const char* host, unsigned port, sockaddr_storage* address) {
  if (!host || !*host || !address) return -1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return -1;
  const addrinfo* chosen = nullptr;
  // Two passes make IPv4 win whatever the order of the answer: for an IPv6 entry followed by an
  // IPv4 one, the second is chosen.
  for (const addrinfo* a = found; a && !chosen; a = a->ai_next) {
    if (a->ai_family == AF_INET) chosen = a;
  }
  for (const addrinfo* a = found; a && !chosen; a = a->ai_next) {
    if (a->ai_family == AF_INET6) chosen = a;
  }
  if (chosen) {
    // The address is copied out before freeaddrinfo, because chosen points into that list.
    memset(address, 0, sizeof *address);
    memcpy(address, chosen->ai_addr, chosen->ai_addrlen);
  }
  freeaddrinfo(found);
  if (!chosen) return -1;
  unmap(address);
  HTTunnel_setPort(address, port);
  return 0;
}

int HTTunnel_isForbidden(const sockaddr_storage* address) {
  if (!address) return 1;
  if (address->ss_family == AF_INET) {
    if (ipv4Forbidden(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr))) return 1;
  } else if (address->ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a)) return 1;
    if (IN6_IS_ADDR_V4MAPPED(&a) || IN6_IS_ADDR_V4COMPAT(&a)) {
      uint32_t four;
      memcpy(&four, a.s6_addr + 12, 4);
      if (ipv4Forbidden(ntohl(four))) return 1;
    }
  } else {
    return 1;
  }
  return ownAddress(address) ? 1 : 0;
}

std::string HTTunnel_addressText(const sockaddr_storage* address, bool withPort) {
  char text[INET6_ADDRSTRLEN] = {0};
  unsigned port = 0;
  bool six = address->ss_family == AF_INET6;
  if (six) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  }
  if (!withPort) return text;
  // The brackets keep the port apart from the colons of the address, the form HTTunnel_parseTarget
  // reads back.
  return six ? "[" + std::string(text) + "]:" + std::to_string(port) : std::string(text) + ":" + std::to_string(port);
}
