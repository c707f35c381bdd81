// Inside the origin fetch: URL parts, origin connections and their pool,
// I/O with time-outs, and the clients for ftp: and gopher: URLs.
#pragma once
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "corvlib/fetch.h"

struct LTHD;
struct HTSocket;
struct HTRqstObj;
struct HTRespStream;
struct HTRespHead;

namespace corv_fetch {

// The parts of an absolute URL.
struct FetchUrl {
  std::string scheme;    // lower case
  std::string user;      // user name before '@' (ftp), unescaped
  std::string password;  // after "user:" (ftp), unescaped
  std::string host;      // without brackets and port, lower case
  int port = 0;          // the scheme's default when not given
  std::string path;      // from the first '/' on ("/" when empty), query included
};

// Splits an absolute URL; false when it has no host or an unusable port.
bool parseUrl(const char* url, FetchUrl* out);
// The scheme's default port (80 http, 443 https, 21 ftp, 70 gopher), 0 for
// another scheme.
int defaultPort(const std::string& scheme);

// The hooks in force and the settings of the request.
const HTFetchHooks& hooks();
HTFetchSettings settingsOf(LTHD* lthd);

// One connection to an origin, a proxy or through a SOCKS server.
struct OriginConn {
  HTSocket* sock = nullptr;
  std::string key;      // pool key: route and destination
  bool reused = false;  // taken from the pool or the bound slot
  bool bound = false;   // taken from the client connection's bound slot
  sockaddr_in peer{};   // the address connected to
};

// Result of the connection and I/O helpers (besides byte counts).
constexpr long kTimedOut = -2;
constexpr long kFailed = -1;

// The pool key of a destination reached by a route.
std::string connKey(const HTRoute& route, const FetchUrl& url);
// Takes a kept connection of the key (the client connection's bound one
// first, then the shared pool unless shared is false); false when none.
bool takeKept(LTHD* lthd, const std::string& key, bool shared, const HTFetchSettings& settings, OriginConn* conn);
// Connects to host:port (resolving the name), within the connect time-out;
// 0 on success, else the HT_LOAD_* reason.
int connectTo(LTHD* lthd, const char* host, int port, const HTFetchSettings& settings, OriginConn* conn);
// A SOCKS 4 CONNECT over a connected socket to the destination; 0 or the
// HT_LOAD_* reason.
int socks4Handshake(LTHD* lthd, OriginConn* conn, const char* host, int port, const char* user,
                    const HTFetchSettings& settings);
// Gives a connection back: kept for the client connection alone (bound),
// kept in the shared pool (keep), or closed.
void releaseConn(LTHD* lthd, OriginConn* conn, bool keep, bool bind, const HTFetchSettings& settings);

// Reads what is there (at most len bytes), waiting at most the read
// time-out; before it waits it sends HTMSG_FLUSH down `chain` (when given)
// so that the client gets what is held meanwhile. Bytes read, 0 at the end
// of the stream, kFailed or kTimedOut.
long readSome(LTHD* lthd, OriginConn* conn, char* buf, size_t len, const HTFetchSettings& settings,
              HTRespStream* chain);
// Writes everything; false on failure (errno kept in the socket).
bool writeAll(LTHD* lthd, OriginConn* conn, const char* data, size_t len);
// Marks the request's last activity (relative timers measure idleness).
void touch(LTHD* lthd);

// The ftp: and gopher: clients; the results are those of HTRqstObj_load.
int ftpLoad(const FetchUrl& url, HTRqstObj* request, LTHD* lthd);
int gopherLoad(const FetchUrl& url, HTRqstObj* request, LTHD* lthd);

// The head of a generated reply (status line, Content-Type when given,
// Content-Length when length is 0 or more, "Connection: close").
HTRespHead* generatedHead(HTRqstObj* request, int status, const char* reason, const char* type, int64_t length,
                          LTHD* lthd);
// Writes a generated reply (status, content type, body) into the chain as
// an origin would: a head through put_headers, then the body. Used by the
// ftp and gopher clients. Returns HT_REPLY_SENT.
int deliverGenerated(HTRqstObj* request, int status, const char* reason, const char* type, const std::string& body,
                     LTHD* lthd);

}  // namespace corv_fetch
