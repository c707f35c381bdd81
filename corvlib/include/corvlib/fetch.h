// The origin fetch: HTRqstObj_load sends a request to the origin server (or
// to an upstream proxy, a SOCKS server or an array owner) and writes the
// response into the request object's stream chain: the head through
// put_headers, the body through put_block, then free at a clean end or
// abort when the response broke off.
//
// The engine decides where a fetch goes and supplies its time-outs and its
// timer functions through the hooks below; every hook is optional (without
// a route hook every fetch goes out directly).
#pragma once
#include <netinet/in.h>
#include <stdint.h>

#include "corvlib/export.h"
#include "corvlib/load.h"

struct LTHD;
struct HTSocket;
struct HTRqstObj;

// Where a fetch connects.
enum HTRouteKind {
  HT_ROUTE_DIRECT = 0,  // to the origin's own host and port
  HT_ROUTE_PROXY = 1,   // to an upstream proxy (absolute-form request line)
  HT_ROUTE_SOCKS = 2,   // to the origin through a SOCKS 4 server
  HT_ROUTE_DENY = 3,    // the destination may not be reached
};

// The destination of a fetch as the route hook sees it.
struct HTFetchTarget {
  const char* scheme;  // "http", "ftp", "gopher", "https"
  const char* host;
  int port;
  int cacheable;  // the request object's cacheable flag
};

struct HTRoute {
  int kind;        // HTRouteKind
  char host[256];  // proxy or SOCKS server host
  int port;        // its port
  char user[64];   // SOCKS 4 user id ("" for the default)
};

// Per-fetch settings the engine gives from the request's configuration.
struct HTFetchSettings {
  int readTimeout;         // seconds allowed between reads from the origin (0: none)
  int connectTimeout;      // seconds a connect may take (0: the read time-out)
  int persistent;          // OutboundProxyPersistence: origin connections may be kept
  int idleTimeout;         // seconds a kept connection may stay idle (ServerConnTimeout)
  int maxIdlePerServer;    // kept connections per server (0: no limit of its own)
  uint32_t sourceAddress;  // outgoing source address, network order (0: the system's)
};

// The engine's hooks. Any member may be NULL.
struct HTFetchHooks {
  // Fills *route for the destination; non-zero on success (a failure is a
  // direct connection).
  int (*route)(LTHD* lthd, const HTFetchTarget* target, HTRoute* route);
  // The settings of the request in progress.
  void (*settings)(LTHD* lthd, HTFetchSettings* settings);
  // The socket timer hook: a request opened (add) or closed (remove) an
  // origin socket, so that a request time-out can shut it down.
  void (*socketTimer)(int* add, int* remove, LTHD* lthd);
  // Start and stop of the server-read timer around each wait for the origin.
  void (*serverReadStart)(LTHD* lthd);
  void (*serverReadStop)(LTHD* lthd);
  // The slot of the client connection that keeps an origin connection
  // bound to that client (connection-bound authentication), or NULL.
  HTSocket** (*boundSlot)(LTHD* lthd);
  // The TLS client for https: origins: sets up TLS on a connected socket
  // for the host; 0 on success. Without it https: URLs are refused.
  int (*tlsConnect)(HTSocket* socket, const char* host, LTHD* lthd);
};

CORV_BEGIN_DECLS

// Installs the hooks (copied). NULL removes them.
CORV_API void HTFetch_setHooks(const HTFetchHooks* hooks);
// The socket timer hook alone, as the timers register it.
CORV_API void HTSocket_setTimerHook(void (*hook)(int* add, int* remove, LTHD* lthd));
// The server-read timer functions alone, as the ReadTimeout setting registers them.
CORV_API void HTLib_setServerReadTimer(void (*start)(LTHD* lthd), void (*stop)(LTHD* lthd));

// HTRqstObj_load (corvlib/load.h) is the fetch's entry: a URL of a scheme
// other than a local document is fetched from its origin into
// request->head.

// Kept origin connections: how many are idle, and closing them all (stop).
CORV_API int HTFetch_idleConnections(void);
CORV_API void HTFetch_closeIdle(void);

CORV_END_DECLS
