// CONNECT targets: parsing, resolving and vetting the target of a CONNECT
// request. The access check vets the one address a target resolves to and
// writes it as the request's translated target; the tunnel connects to
// exactly that address.
#pragma once
#include <sys/socket.h>

#include <string>

// Splits a CONNECT target "host[:port]": a host name, a dotted IPv4
// address or a bracketed IPv6 literal, then optionally ":" and a port of
// digits only from 1 to 65535; without a port the port is 443. False for
// anything else (an unbracketed IPv6 literal, an empty host or port, a
// port with other characters or out of range).
bool HTTunnel_parseTarget(const char* text, std::string* host, unsigned* port);

// Resolves the host of a CONNECT target to the one address a tunnel uses:
// a numeric host as it is, a name to its first IPv4 address, or its first
// IPv6 address when it has none. An IPv4-mapped IPv6 address becomes the
// IPv4 address it maps. 0 ok (the port is set), -1 when it cannot be had.
int HTTunnel_resolve(const char* host, unsigned port, sockaddr_storage* address);

// 1 for an address no tunnel may reach: this host's own addresses,
// 0.0.0.0/8, 127/8, 169.254/16 (link-local), and in IPv6 "::", "::1",
// fe80::/10 and the IPv4-compatible and IPv4-mapped forms of the refused
// IPv4 addresses.
int HTTunnel_isForbidden(const sockaddr_storage* address);

// The numeric text of an address: "a.b.c.d" or the IPv6 text; with the port
// "a.b.c.d:port" or "[v6]:port".
std::string HTTunnel_addressText(const sockaddr_storage* address, bool withPort);
// Sets the port of an address of either family.
void HTTunnel_setPort(sockaddr_storage* address, unsigned port);
