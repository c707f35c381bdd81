// CONNECT tunnels: the tunnel itself (HTTunnel, declared with the proxy
// handler in proxy_handler.h) and the pieces the access check shares with
// it, so that the address the check vets is the address the tunnel uses.
//
// The access check parses the CONNECT target, resolves its host once to one
// address, refuses addresses no tunnel may reach and writes the vetted
// numeric target ("a.b.c.d:port" or "[v6]:port") into HTReqTranslated. The
// tunnel resolves nothing itself: it connects to exactly that address, or
// asks the outer proxy that the proxy chaining block names for the target
// to connect to it.
//
// The relay copies both directions through non-blocking sockets under one
// poll, with a buffer per direction, so neither side can block the other.
// It never closes a socket: a request timer that runs out only shuts the
// sockets down (the relay then sees the end and returns), and the tunnel
// closes its server socket after taking it off the timer.
#pragma once
#include <stdint.h>
#include <sys/socket.h>

#include <string>

struct LTHD;
struct HTSocket;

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

// The outer proxy URL the proxy chaining block of the request's
// configuration gives for a tunnel to host:port (its HTTP selection, after
// its no-proxy list), or NULL to connect directly.
const char* HTTunnel_outerProxy(LTHD* lthd, const char* host, unsigned port);

// Why a relay ended.
enum HTTunnelEnd {
  HT_TUNNEL_CLOSED = 0,   // the server ended its data
  HT_TUNNEL_IDLE = 1,     // nothing moved for the idle limit
  HT_TUNNEL_ERROR = 2,    // a read, a write or the wait failed
  HT_TUNNEL_TIMEOUT = 3,  // a request timer ended the request
};

struct HTTunnelCounts {
  uint64_t toServer;  // bytes relayed from the client to the server
  uint64_t toClient;  // bytes relayed from the server to the client
};

// Copies bytes both ways between the client and the server socket until
// the server has ended its data and the client has all of it, until
// nothing moves for idleMs (below 1: no limit),
// until a read or write fails, or until *timedOut (when given) becomes
// non-zero. The client's end of data is passed on as a shutdown of the
// server socket's sending side once everything read has been written, so
// the server's answer to it still reaches the client. Reads and writes go
// through the sockets' I/O tables. The
// descriptors are non-blocking during the relay and get their flags back
// afterwards; neither socket is closed. Returns an HTTunnelEnd.
int HTTunnel_relay(HTSocket* client, HTSocket* server, int idleMs, const int* timedOut, HTTunnelCounts* counts);
