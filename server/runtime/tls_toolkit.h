// The TLS toolkit binding: TLS under the socket objects through a toolkit
// of two libraries loaded by name at run time (a key-management library
// and a secure-socket library, two versions), a TLS context per key
// database and a TLS session per socket object.
//
// The toolkit's libraries here are our adapters over OpenSSL (vlk4km,
// vlk4ssl, vlk8km, vlk8ssl, see tls_adapters/vlk_api.h). A context needs a
// key database (a PEM key ring), its password and a certificate label: no
// temporary database with a self-signed certificate is made. The engine
// itself makes no context of this binding; its TLS runs through the
// runtime library's TLS family (corvlib/ssl.h).
#pragma once
#include "server/runtime/rt_api.h"

struct SocketObject;
struct SockTlsOps;

// Longest key database, password and label text (the fields hold 512 bytes).
#define TLS_FIELD_MAX 511
// Session types of a context.
#define TLS_SESSION_SERVER 1
#define TLS_SESSION_CLIENT 0

// One toolkit version's libraries and entry points.
struct TlsLibrary;

struct TlsContext {
  int sessionType;  // 1 server, any other value client
  int version;      // 4 or 5
  char keyDbFile[TLS_FIELD_MAX + 1];
  char keyDbPassword[TLS_FIELD_MAX + 1];
  char label[TLS_FIELD_MAX + 1];
  int temporaryDb;  // 1 when the binding made the database (never: none is made)
  TlsLibrary* library;
  void* environment;  // the toolkit's environment, NULL when none
};

struct TlsSession {
  TlsContext* context;
  SocketObject* socket;
  int lastError;  // stays 0
  void* handle;   // the toolkit's secure socket, NULL when none
};

CORV_BEGIN_DECLS

// The library table of a version (4 or 5; any other gives NULL), loaded and
// initialised on first use; NULL when its libraries or VLKKM_Init are
// missing or VLKKM_Init fails (a failed version is not tried again).
QEL_RT_API TlsLibrary* tlsLoadLibrary(int version);
// A context for the key database; NULL when any of file, password and label
// is missing or longer than TLS_FIELD_MAX, when the version cannot be
// loaded, or when the environment does not initialise. The first context
// made installs the binding as the socket objects' TLS layer.
QEL_RT_API TlsContext* tlsContextNew(int sessionType, int version, const char* keyDbFile, const char* password,
                                     const char* label);
QEL_RT_API void tlsContextFree(TlsContext* context);
// A session for a socket object; NULL when the context has no environment.
QEL_RT_API TlsSession* tlsSessionNew(SocketObject* socket, TlsContext* context);
QEL_RT_API void tlsSessionFree(TlsSession* session);
// 1 when the handshake on the socket object's descriptor completed, else 0.
QEL_RT_API int tlsHandshake(TlsSession* session);
// Bytes written or read; 0 on failure (and, for tlsRead, at the end).
QEL_RT_API int tlsWrite(TlsSession* session, const void* data, int len);
QEL_RT_API int tlsRead(TlsSession* session, void* buf, int size);
QEL_RT_API int tlsLastError(TlsSession* session);
// The socket objects' TLS layer over this binding (sockSetTlsOps).
QEL_RT_API const SockTlsOps* tlsSocketOps(void);

CORV_END_DECLS
