// Socket records of client and origin connections, addresses and host names.
//
// An HTSocket is a heap record owned by whoever holds it; HTSocket_close
// closes the descriptor exactly once and frees the record. Reads and writes
// go through the record's I/O table, so a TLS session can take the place of
// the plain calls without the callers noticing.
#pragma once
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "corvlib/export.h"

struct LTHD;
struct HTSocket;

// I/O operations of a socket record: plain by default, TLS when a session is
// attached. read/write return bytes or -1 with errno set; readNow reads only
// what has already arrived, without waiting on a socket that otherwise
// blocks (-1 with errno EAGAIN when nothing has); pending reports bytes
// already decrypted and buffered inside the layer.
struct HTSocketIo {
  long (*read)(HTSocket* s, void* buf, size_t len);
  long (*readNow)(HTSocket* s, void* buf, size_t len);
  long (*write)(HTSocket* s, const void* buf, size_t len);
  int (*pending)(HTSocket* s);
  void (*close)(HTSocket* s);  // releases the layer's state (not the descriptor)
};

struct HTSocket {
  int fd;                   // -1 once closed
  int lastError;            // errno of the last failing call
  const HTSocketIo* io;     // never NULL
  void* tls;                // TLS session of the layer, or NULL
  struct sockaddr_in peer;  // filled by accept/connect
  struct sockaddr_in local;
};

// What an accept fills: the new socket record, the peer's address, and the
// listener kind and port that the accept loop adds.
struct HTConnRecord {
  HTSocket* socket;
  struct sockaddr_in peer;
  int kind;  // 0 plain, 1 administration, 2 secure, 3 RTSP, 4 forward secure
  int port;
};

CORV_BEGIN_DECLS

// Creates a socket (AF_INET, SOCK_STREAM, IPPROTO_TCP ...), close-on-exec.
// NULL on failure with errno set.
CORV_API HTSocket* HTSocket_create(int family, int type, int protocol, const char* source, int line, LTHD* lthd);
// Same into an existing record (its descriptor must be closed).
CORV_API int HTSocket_createInto(HTSocket* s, int family, int type, int protocol, LTHD* lthd);
// Wraps an open descriptor.
CORV_API HTSocket* HTSocket_fromFd(int fd);
// setsockopt with POSIX levels and names; 0 ok, -1 failure.
CORV_API int HTSocket_setOption(HTSocket* s, int level, int name, const void* value, int length, LTHD* lthd);
CORV_API int HTSocket_bind(HTSocket* s, const struct sockaddr* address, int length);
// Binds an IPv4 socket to the outgoing source address (network order)
// before it connects; an address of 0 leaves the choice to the system.
// 0 ok (or nothing to do), -1 failure with errno set.
CORV_API int HTSocket_bindSource(HTSocket* s, uint32_t address);
CORV_API int HTSocket_listen(HTSocket* s, int backlog);
// Accepts one connection (close-on-exec, no-SIGPIPE writes); fills the
// record's socket and peer and returns the new socket record, or NULL.
CORV_API HTSocket* HTSocket_accept(HTSocket* listener, HTConnRecord* record, LTHD* lthd);
// Blocking connect; 0 ok, -1 failure with errno.
CORV_API int HTSocket_connect(HTSocket* s, const struct sockaddr* address, int length, LTHD* lthd);
// Closes the descriptor (once) and frees the record; NULL is accepted.
CORV_API void HTSocket_close(HTSocket* s, const char* source, int line, LTHD* lthd);
// Releases an origin socket of a request (closes it); `how` is reserved.
CORV_API void HTSocket_release(HTSocket* s, LTHD* lthd, int how);
// shutdown(2) without closing: 0 receive side, 1 send side, 2 both.
CORV_API int HTSocket_shutdown(HTSocket* s, int how);
// Records the socket error of a failed call and returns its negative code.
CORV_API int HTSocket_errorText(const char* call);
CORV_API const char* HTSocket_lastErrorText(void);
// > 0 readable (or data buffered in the I/O layer), 0 time-out, -1 error or
// hang-up; ms < 0 waits without limit.
CORV_API int HTSocket_waitReadable(HTSocket* s, int ms, LTHD* lthd);
// Ties a descriptor to the calling thread's context (nothing to do here).
CORV_API void HTSocket_bindContext(int fd, LTHD* lthd);
CORV_API long HTSocket_read(HTSocket* s, void* buf, size_t len);
// Reads what has arrived without waiting (the socket itself stays
// blocking): bytes, 0 at the end of input, -1 with errno (EAGAIN: nothing
// yet).
CORV_API long HTSocket_readNow(HTSocket* s, void* buf, size_t len);
// Writes everything (looping over partial writes); bytes written or -1.
CORV_API long HTSocket_writeAll(HTSocket* s, const void* buf, size_t len);
// Writes first then second (either may be empty) as HTSocket_writeAll would
// write them one after the other; on a plain socket both go out in one
// gathering send. The bytes written (both lengths), or -1; *sent (when
// given) gets the bytes that went out, also when the write failed.
CORV_API long HTSocket_writeAll2(HTSocket* s, const void* first, size_t firstLen, const void* second, size_t secondLen,
                                 size_t* sent);

// Address helpers: dotted text of an IPv4 socket address into buf (16 bytes).
CORV_API char* HTAddr_toText(const struct sockaddr_in* address, char* buf);
// The client's address text of the request (the session's), or "".
CORV_API const char* HTAddr_clientText(LTHD* lthd);
// The local address text of the request's connection, or "".
CORV_API const char* HTAddr_localText(LTHD* lthd);
// Reverse lookup (heap text the caller frees), NULL when none.
CORV_API char* HTAddr_toName(const struct sockaddr_in* address);
// 1 for 127/8, 0.0.0.0/8 and this host's own addresses.
CORV_API int HTAddr_isLocal(const struct sockaddr_in* address);
// Parses "a.b.c.d" or a host name (looked up) with an optional ":port" into
// address (port in network order); 0 ok, -1 failure.
CORV_API int HTParseInet(struct sockaddr_in* address, const char* text);
// Looks a host name up (IPv4); 0 ok, -1 failure.
CORV_API int HTHost_lookup(const char* name, struct in_addr* out);
// This host's fully qualified name (set by HTHostName_set or found once).
CORV_API const char* HTHostName(void);
CORV_API void HTHostName_set(const char* name);
// The DNS domain of this host: what follows the first dot of the system's
// fully qualified host name (whatever a HostName directive set), "" when it
// has none. Host names written without a dot are completed with it.
CORV_API const char* HTHost_defaultDomain(void);

// Persistent-connection counters (every Up balanced by a Down).
CORV_API void HTConn_persistentUp(void);
CORV_API void HTConn_persistentDown(void);
CORV_API int HTConn_countPersistent(void);
CORV_API int HTConn_countOutbound(void);
// Outbound (origin) connections: one Up per connection opened, one Down per
// connection closed.
CORV_API void HTConn_outboundUp(void);
CORV_API void HTConn_outboundDown(void);

// The plain I/O table (the TLS layer falls back to it).
CORV_API const HTSocketIo* HTSocket_plainIo(void);

CORV_END_DECLS
