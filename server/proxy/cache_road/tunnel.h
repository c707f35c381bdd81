// CONNECT tunnels: the tunnel itself (HTTunnel, declared with the proxy
// handler in proxy_handler.h), the relay and the outer proxy of a target.
// The access check shares the pieces of a target with it
// (server/auth/connect_target.h), so that the address the check vets is the
// address the tunnel uses.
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
