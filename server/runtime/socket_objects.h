// Socket objects: pooled wrappers of operating-system sockets that remember
// their family, type, protocol, last error and the options set on them (so
// a socket opened again gets the same options), with an optional TLS
// session, an optional SOCKS version 4 path for outgoing connects, address
// text conversion and a cached view of this host's name.
//
// Results: 1 success / 0 failure for the operations that say so; byte
// counts or -1 for the data calls; the failing call's errno is kept in the
// object (sockLastError). Nothing here logs.
#pragma once
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "server/runtime/rt_api.h"

struct RtList;

// One pooled socket object.
struct SocketObject {
  int family;
  int type;
  int protocol;
  int lastError;     // errno of the last failing call (0 after a good send/receive)
  int socket;        // the descriptor, -1 when closed
  RtList* options;   // remembered SocketOption blocks (locked list), NULL until the first
  int throughSocks;  // 1 while the object connects to a SOCKS server
  void* tlsContext;  // TLS context given at creation, or NULL
  void* tlsSession;  // TLS session of the open socket, or NULL
};

// A remembered option; the value bytes follow the record in the same block.
struct SocketOption {
  int level;
  int option;
  socklen_t length;
  unsigned char* value;
};

// sockPoll entry. Interest: 1 or 2 readable, 4 writable. Result: 1 readable,
// 4 writable, 8 exception (error or hang-up).
struct SockPollEntry {
  SocketObject* object;
  short interest;
  short result;
};

// The TLS layer the socket objects use (installed by the TLS binding; none
// is installed by default, and then a TLS context makes opening fail).
struct SockTlsOps {
  // A session for an open socket; NULL on failure.
  void* (*sessionNew)(void* context, SocketObject* object);
  void (*sessionFree)(void* session);
  // 0 when the handshake completed, else an error code (kept as last error).
  int (*handshake)(void* session, int server);
  long (*send)(void* session, const void* data, size_t len);
  long (*recv)(void* session, void* buf, size_t size);
  int (*lastError)(void* session);
};

// Objects come in blocks of this many.
#define SOCK_POOL_BLOCK 100
// Longest piece one send call is given by sockSendAll.
#define SOCK_SEND_PIECE 32767
// sockPoll takes at most this many entries.
#define SOCK_POLL_MAX 64
// The port every SOCKS server is reached on.
#define SOCK_SOCKS_PORT 1080
// Longest SOCKS user id.
#define SOCK_SOCKS_USER_MAX 247

CORV_BEGIN_DECLS

// Pool and life cycle.
QEL_RT_API void sockInit(void);
QEL_RT_API void sockShutdown(void);
QEL_RT_API SocketObject* sockAlloc(void);
QEL_RT_API void sockRelease(SocketObject* obj);
QEL_RT_API SocketObject* sockCreate(int family, int type, int protocol);
QEL_RT_API SocketObject* sockCreateSecure(void* context, int family, int type, int protocol);
QEL_RT_API int sockOpen(SocketObject* obj, int family, int type, int protocol);
QEL_RT_API void sockClose(SocketObject* obj);
QEL_RT_API void sockDestroy(SocketObject* obj);
QEL_RT_API int sockObjectSize(void);
// Blocks allocated so far and objects on the free list.
QEL_RT_API int sockPoolBlocks(void);
QEL_RT_API int sockPoolFree(void);
// Installs the TLS layer (NULL removes it).
QEL_RT_API void sockSetTlsOps(const SockTlsOps* ops);

// Connection.
QEL_RT_API int sockBind(SocketObject* obj, const struct sockaddr* addr);
QEL_RT_API int sockListen(SocketObject* obj, int backlog);
QEL_RT_API int sockConnect(SocketObject* obj, const struct sockaddr* addr);
QEL_RT_API SocketObject* sockAccept(SocketObject* listener, struct sockaddr* addr);

// Data.
QEL_RT_API long sockSendAll(SocketObject* obj, const void* data, long len);
QEL_RT_API long sockSend(SocketObject* obj, const void* data, long len, int flags);
QEL_RT_API long sockSendTo(SocketObject* obj, const void* data, long len, int flags, const struct sockaddr* to);
QEL_RT_API long sockRecv(SocketObject* obj, void* buf, long size);
QEL_RT_API long sockRecvRaw(SocketObject* obj, void* buf, long size, int flags);
QEL_RT_API long sockRecvFrom(SocketObject* obj, void* buf, long size, int flags, struct sockaddr* from);

// Inspection and modes.
QEL_RT_API int sockLastError(const SocketObject* obj);
QEL_RT_API int sockFd(const SocketObject* obj);
QEL_RT_API int sockFdOf(const SocketObject* obj);
QEL_RT_API int sockLocalAddr(const SocketObject* obj, struct sockaddr_in* out);
QEL_RT_API int sockPeerAddr(const SocketObject* obj, struct sockaddr_in* out);
QEL_RT_API int sockSetBlocking(SocketObject* obj);
QEL_RT_API int sockSetNonBlocking(SocketObject* obj);
QEL_RT_API int sockGetOpt(SocketObject* obj, int level, int option, void* value, socklen_t* len);
QEL_RT_API int sockSetOpt(SocketObject* obj, int level, int option, const void* value, socklen_t len);
QEL_RT_API int sockWaitReadable(SocketObject* obj, int ms);
QEL_RT_API int sockPoll(SockPollEntry* entries, int n, int ms);

// Addresses. Address bytes are in network order (as in struct in_addr);
// ports given or returned are in network order. Text outputs hold at least
// 22 bytes ("255.255.255.255:65535").
QEL_RT_API char* sockAddrToText(char* out, const unsigned char address[4], uint16_t port);
QEL_RT_API char* sockAddrText(char* out, const struct in_addr* address);
QEL_RT_API char* sockInetToText(char* out, const struct sockaddr_in* address);
QEL_RT_API int sockTextToAddr(unsigned char address[4], uint16_t* port, const char* text);
QEL_RT_API int sockParseAddr(struct in_addr* address, const char* text);
QEL_RT_API int sockTextToInet(struct sockaddr_in* out, const char* text);

// SOCKS and host.
QEL_RT_API int sockSetSocksUser(const char* name);
QEL_RT_API void sockAddSocksServer(const struct in_addr* addr);
QEL_RT_API void sockRemoveSocksServer(const struct in_addr* addr);
QEL_RT_API void sockDeleteSocksList(void);
// The SOCKS servers in trial order into out (at most max); returns the count.
QEL_RT_API int sockSocksServers(struct in_addr* out, int max);
QEL_RT_API void sockSetDgramBuffers(int sendSize, int receiveSize);
QEL_RT_API int sockGetHostName(char* out, size_t size);
QEL_RT_API int sockGetDomain(char* out, size_t size);
QEL_RT_API int sockSetHostName(const char* name);

CORV_END_DECLS
