// The runtime's TLS family, which serves the secure listeners and https
// origins.
//
// TLS is OpenSSL 3, bound at run time: HTSSL_load opens libssl and
// libcrypto with dlopen (the names below, or those of the environment
// variable QELPROXY_SSL_LIBRARY: "ssl-library[:crypto-library]"), so a
// machine without them runs without TLS. The runtime library itself links
// neither.
//
// Server side: HTSSL_init builds the TLS context of the secure listener
// from the key ring (one PEM file holding the certificate chain and the
// private key, encrypted or not) and the stash file (the key's pass phrase;
// it must not be readable by anyone but its owner). SSLCertificate entries
// (HTSSL_certTableAdd) give the connections that arrive on one local
// address the certificate of a label: the PEM file "<label>.pem" beside the
// key ring, read with the same pass phrase. HTSSL_handshake puts a TLS
// session on an accepted socket; from then on the socket's I/O table reads
// and writes through it.
//
// Client side: HTSSL_connect puts a TLS session on a connected origin
// socket, verifying the origin's certificate chain against the system
// trust store (OpenSSL's default paths; SSL_CERT_FILE and SSL_CERT_DIR
// override them) and its name against the host.
//
// Protocols: TLS 1.2 and 1.3 unless TLS 1.0 or 1.1 are configured
// explicitly; SSL 2 and 3 are never offered. Renegotiation is off.
#pragma once
#include <stddef.h>

#include "corvlib/export.h"

struct LTHD;
struct HTSocket;
struct HTSSLTables;

// The libraries HTSSL_load opens unless the environment names others.
#define HTSSL_SSL_LIBRARY "libssl.so.3"
#define HTSSL_CRYPTO_LIBRARY "libcrypto.so.3"
#define HTSSL_LIBRARY_ENV "QELPROXY_SSL_LIBRARY"

// Result codes of the family. HTSSL_errorText gives the text of each.
enum HTSSLResult {
  HTSSL_OK = 0,
  // HTSSL_load
  HTSSL_NO_SSL_LIBRARY = 1,     // libssl cannot be opened
  HTSSL_NO_CRYPTO_LIBRARY = 2,  // libcrypto cannot be opened
  HTSSL_MISSING_ENTRY = 3,      // an entry point is missing
  HTSSL_OLD_LIBRARY = 4,        // older than OpenSSL 3.0
  HTSSL_LIBRARY_START = 5,      // the library does not start
  // HTSSL_init (4 ends the start; every other code runs without TLS)
  HTSSL_INIT_NOT_LOADED = 1,  // the library is not loaded
  HTSSL_INIT_NO_KEYRING = 2,  // KeyRing is not configured
  HTSSL_INIT_KEYRING_UNREADABLE = 3,
  HTSSL_INIT_FATAL = 4,  // the library cannot make a TLS context
  HTSSL_INIT_STASH_UNREADABLE = 5,
  HTSSL_INIT_STASH_EXPOSED = 6,  // the stash file may be read by others
  HTSSL_INIT_BAD_KEY = 7,        // the private key cannot be decrypted
  HTSSL_INIT_NO_CERTIFICATE = 8,
  HTSSL_INIT_KEY_MISMATCH = 9,
  HTSSL_INIT_UNKNOWN_CIPHER = 10,
  HTSSL_INIT_BAD_VERSION = 11,  // a protocol version is not understood
  HTSSL_INIT_NO_FIPS = 12,
  HTSSL_INIT_NO_CRYPTO_CARD = 13,
  HTSSL_INIT_NO_PKCS11 = 14,
  HTSSL_INIT_NO_CRL_LDAP = 15,
  HTSSL_INIT_NO_KEY = 16,  // the key ring holds no private key
  // HTSSL_handshake and HTSSL_connect
  HTSSL_LABEL_MISSING = 1004,  // the label's certificate cannot be used
  HTSSL_NOT_READY = 1005,      // no TLS context (TLS not initialised)
  HTSSL_HANDSHAKE_FAILED = 1006,
  HTSSL_VERIFY_FAILED = 1007,  // the origin's certificate does not verify
  // HTSSL_acceptNow
  HTSSL_WANT_READ = 1008,   // the handshake waits for the client's next bytes
  HTSSL_WANT_WRITE = 1009,  // the handshake's answer cannot be written without waiting
  // HTSSL_certTableAdd
  HTSSL_DOMAIN_NOT_FOUND = 1001,
  HTSSL_DOMAIN_BAD_ADDRESS = 1002,
  HTSSL_TABLE_FAILURE = 1003,
};

// Roles of HTSSL_handshake.
#define HTSSL_ROLE_SERVER 508
#define HTSSL_ROLE_CLIENT 507

// Client-authentication modes of SSLCertificate entries.
#define HTSSL_CLIENT_AUTH_NONE 0
#define HTSSL_CLIENT_AUTH_REQUIRED 1
#define HTSSL_CLIENT_AUTH_OPTIONAL 2

// Results of HTSSL_crlAddLdapServer.
#define HTSSL_CRL_TOO_MANY 1
#define HTSSL_CRL_NO_MEMORY 2
#define HTSSL_CRL_BAD_ARGUMENT 3
#define HTSSL_CRL_MAX_SERVERS 10

// The default time a handshake may take, seconds.
#define HTSSL_HANDSHAKE_TIMEOUT 60

CORV_BEGIN_DECLS

// Opens and binds the TLS libraries: 0 when loaded, else a load code; a
// failed load leaves both libraries closed and the family without TLS. A
// second call after a successful one returns 0 at once.
CORV_API int HTSSL_load(void);
CORV_API void HTSSL_markLoaded(void);
// The server side is not used (TLS off or its set-up failed): the secure
// listeners are not made. https origins still use the library.
CORV_API void HTSSL_markUnused(void);
// Non-zero when the library is loaded and the server side not marked unused.
CORV_API int HTSSL_available(void);
// Non-zero when the library is loaded (the client side of https origins
// works whatever the server side's state).
CORV_API int HTSSL_loaded(void);

// Builds the secure listener's TLS context from the twenty settings, in the
// order start-up passes them. 0, or an init code (HTSSL_INIT_*). Refusals
// that name a setting (an unknown cipher, a refused protocol version, ...)
// are written to the error log before the code is returned.
CORV_API int HTSSL_init(const char* sslVersion, int renegotiation, const char* keyRing, const char* keyRingStash,
                        int v2Timeout, int v3Timeout, const char* v2CipherSpecs, const char* v3CipherSpecs,
                        int fipsEnable, int tlsV1Enable, int tlsOnly, int tlsCbcPadding, const char* tlsVersion,
                        const char* tlsV11CipherSpecs, const char* tlsV12CipherSpecs, int cryptoCard, int cryptoCardOn,
                        const char* webMasterEMail, const char* webMasterSocksServer, const char* smtpServer);
// The text of a result code of HTSSL_init, HTSSL_handshake or HTSSL_connect
// (load codes have texts of their own: HTSSL_loadErrorText).
CORV_API const char* HTSSL_errorText(int code, LTHD* lthd);
CORV_API const char* HTSSL_loadErrorText(int code);

// The time a handshake may take (seconds, at least 1).
CORV_API void HTSSL_setHandshakeTimeout(int seconds);

// Server handshake on an accepted socket (role HTSSL_ROLE_SERVER): 0 when
// the session is up (also when the socket already carries one);
// HTSSL_LABEL_MISSING when the connection's local address has an
// SSLCertificate entry whose certificate cannot be used; another code when
// the handshake fails. The socket stays open either way.
CORV_API int HTSSL_handshake(HTSocket* socket, int role, LTHD* lthd);
// The server handshake of an accepted socket, run on what the client has
// sent without waiting for more, so that a slow client holds no thread:
// each call takes the handshake as far as the bytes that have arrived let
// it. 0 when the session is up; HTSSL_WANT_READ while it waits for the
// client; HTSSL_WANT_WRITE when its answer cannot be written now
// (HTSSL_handshake finishes it, waiting); a failure code of HTSSL_handshake
// otherwise, which HTSSL_handshake then returns at once. A handshake begun
// here and not finished is freed with the socket.
CORV_API int HTSSL_acceptNow(HTSocket* socket, LTHD* lthd);
// 0 when the client writer of a request with this method should write every
// block at once (HTMSG_DONT_BUFFER), non-zero when it may buffer.
CORV_API int HTSSL_sessionCheck(int method);
// 1 when the socket carries a TLS session whose peer has closed it (its
// close_notify arrived); 0 otherwise.
CORV_API int HTSSL_sessionClosed(HTSocket* socket);
// 1 when the socket carries a TLS session.
CORV_API int HTSSL_isSecure(const HTSocket* socket);
// The standard (RFC) name of the session's cipher suite and its session id
// in hexadecimal ("" when the session has none), for the forwarding headers
// of a secure connection. 0 when the socket carries a TLS session, else -1
// with both texts empty.
CORV_API int HTSSL_sessionNames(const HTSocket* socket, char* cipher, size_t cipherSize, char* sessionId,
                                size_t idSize);

// Client handshake on a connected origin socket for host (a name or an
// address text): 0 when the session is up and the origin's certificate
// verifies for host; HTSSL_NOT_READY without the library, HTSSL_VERIFY_FAILED
// or HTSSL_HANDSHAKE_FAILED otherwise.
CORV_API int HTSSL_connect(HTSocket* socket, const char* host, LTHD* lthd);

// The tables of SSLCertificate entries and of revocation-list servers.
// Each configuration has a set of its own (HTSSL_tablesNew, made and freed
// with its settings record), so that a reload starts from empty tables and
// a configuration still in use keeps its entries. There is one process-wide
// default set. The "In" forms take a set (NULL: the calling thread's); the
// others use the calling thread's set, which is the default set until the
// thread installs another with HTSSL_setCurrentTables, as the configuration
// pick-up does. A handshake uses the calling thread's set.
CORV_API HTSSLTables* HTSSL_tablesNew(void);
// Frees a set (the default set and NULL are ignored).
CORV_API void HTSSL_tablesFree(HTSSLTables* tables);
// Installs the calling thread's set (NULL: the default set) and returns
// the one it replaces.
CORV_API HTSSLTables* HTSSL_setCurrentTables(HTSSLTables* tables);
CORV_API HTSSLTables* HTSSL_currentTables(void);

// The certificate table, keyed by the local address that connections
// arrive on. The sets always exist: the Init and Prepare calls only
// return 0.
CORV_API int HTSSL_certTableInit(void);
CORV_API int HTSSL_certTablePrepare(void);
// domain: an address text or a host name (looked up); 0, or
// HTSSL_DOMAIN_NOT_FOUND, HTSSL_DOMAIN_BAD_ADDRESS (HTSSL_TABLE_FAILURE is
// no longer returned: a set always exists). An entry for an address
// already in the table replaces it.
CORV_API int HTSSL_certTableAddIn(HTSSLTables* tables, const char* domain, const char* label, int mode,
                                  const char* extra);
CORV_API int HTSSL_certTableAdd(LTHD* lthd, const char* domain, const char* label, int mode, const char* extra);
// The entry of an address text: 0 with its label (copied, at most size
// bytes) and mode, or -1 when there is none.
CORV_API int HTSSL_certTableFindIn(HTSSLTables* tables, const char* address, char* label, int size, int* mode);
CORV_API int HTSSL_certTableFind(const char* address, char* label, int size, int* mode);

// LDAP servers of certificate revocation lists (at most 10; a server of the
// same host and port replaces the earlier one). This machine has no
// directory client for them: HTSSL_init refuses to run TLS while the
// calling thread's set has any, rather than accept certificates it cannot
// check.
CORV_API int HTSSL_crlTableInit(void);
CORV_API int HTSSL_crlAddLdapServerIn(HTSSLTables* tables, const char* host, int port, const char* user,
                                      const char* passPhrase);
CORV_API int HTSSL_crlAddLdapServer(LTHD* lthd, const char* host, int port, const char* user, const char* passPhrase);
CORV_API int HTSSL_crlServerCountIn(HTSSLTables* tables);
CORV_API int HTSSL_crlServerCount(void);

// PKCS#11 settings (a copy of each text is kept; the password is never
// traced). A configured driver makes HTSSL_init refuse: no token driver
// can be loaded here.
CORV_API void HTSSL_setPkcs11Driver(const char* path);
CORV_API void HTSSL_setPkcs11DefaultCert(const char* label);
CORV_API void HTSSL_setPkcs11TokenPassword(const char* password);
CORV_API void HTSSL_setPkcs11TokenStash(const char* path);

CORV_END_DECLS
