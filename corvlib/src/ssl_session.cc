// TLS sessions on socket records: the handshake, the socket I/O table that
// reads and writes through the session, and the client side for https
// origins.
//
// OpenSSL talks to the descriptor through a small BIO of our own rather
// than its socket BIO, so that writes never raise SIGPIPE (send with
// MSG_NOSIGNAL) and the errno of a failed call is kept for the caller.
// Reads and writes on an established session allocate nothing: the record
// buffers are made by the handshake and kept until the session closes.
#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <mutex>

#include "corvlib/memory.h"
#include "corvlib/socket.h"
#include "corvlib/ssl.h"
#include "corvlib/trace.h"
#include "ssl_api.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_TLS;

// The session a socket record carries in its `tls` field.
struct TlsSession {
  SSL* ssl;
  int fd;
  int lastErrno;     // errno of the BIO's last failed send or recv
  bool eof;          // the peer closed the TCP stream
  bool failed;       // a fatal error: no close_notify is sent
  bool established;  // the handshake is done
  bool nonBlocking;  // the BIO reads and writes only what goes without waiting
  bool server;       // the server side of the handshake
  int failedCode;    // a handshake in progress that failed: its code, else 0
  const char* host;  // the client side's origin, for the failure trace (the caller's)
};

const HTSslApi& A() { return HTSsl_api(); }

// ---- The BIO over the descriptor ----

// A non-blocking call that would have waited tells OpenSSL to try again
// (it then reports SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE).
bool wouldWait(BIO* b, const TlsSession* t, int direction) {
  if (!t->nonBlocking || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
  A().BIO_set_flags(b, direction | BIO_FLAGS_SHOULD_RETRY);
  return true;
}

int bioWrite(BIO* b, const char* data, int len) {
  auto* t = static_cast<TlsSession*>(A().BIO_get_data(b));
  A().BIO_clear_flags(b, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  const int flags = MSG_NOSIGNAL | (t->nonBlocking ? MSG_DONTWAIT : 0);
  for (;;) {
    ssize_t n = send(t->fd, data, static_cast<size_t>(len), flags);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (wouldWait(b, t, BIO_FLAGS_WRITE)) return -1;
    t->lastErrno = errno;
    return -1;
  }
}

int bioRead(BIO* b, char* buf, int size) {
  auto* t = static_cast<TlsSession*>(A().BIO_get_data(b));
  A().BIO_clear_flags(b, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  const int flags = t->nonBlocking ? MSG_DONTWAIT : 0;
  for (;;) {
    ssize_t n = recv(t->fd, buf, static_cast<size_t>(size), flags);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      t->eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (wouldWait(b, t, BIO_FLAGS_READ)) return -1;
    t->lastErrno = errno;
    return -1;
  }
}

long bioCtrl(BIO* b, int cmd, long, void* ptr) {
  auto* t = static_cast<TlsSession*>(A().BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return t && t->eof ? 1 : 0;
    case BIO_C_GET_FD:
      if (!t) return -1;
      if (ptr) *static_cast<int*>(ptr) = t->fd;
      return t->fd;
    default: return 0;
  }
}

std::once_flag g_methodOnce;
BIO_METHOD* g_method = nullptr;

BIO_METHOD* bioMethod() {
  std::call_once(g_methodOnce, [] {
    int type = A().BIO_get_new_index();
    if (type < 0) return;
    BIO_METHOD* m = A().BIO_meth_new(type | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "qel socket");
    if (!m) return;
    A().BIO_meth_set_write(m, bioWrite);
    A().BIO_meth_set_read(m, bioRead);
    A().BIO_meth_set_ctrl(m, bioCtrl);
    g_method = m;
  });
  return g_method;
}

// ---- The socket I/O table of a TLS session ----

// Turns a failed SSL_read or SSL_write into 0 (the peer's orderly close)
// or -1 with errno set.
long ioFailure(TlsSession* t, int result) {
  int err = A().SSL_get_error(t->ssl, result);
  switch (err) {
    case SSL_ERROR_ZERO_RETURN: return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: errno = EAGAIN; return -1;
    case SSL_ERROR_SYSCALL:
      t->failed = true;
      errno = t->lastErrno ? t->lastErrno : ECONNRESET;
      return -1;
    default:
      t->failed = true;
      if (HTTRACE_ON(kTrace)) {
        char why[256];
        tfprintf(stderr, "TLS......... socket %d: %s\n", t->fd, HTSsl_lastError(why, sizeof why));
      }
      errno = EPROTO;
      return -1;
  }
}

int clampLength(size_t len) { return len > INT_MAX ? INT_MAX : static_cast<int>(len); }

long tlsRead(HTSocket* s, void* buf, size_t len) {
  auto* t = static_cast<TlsSession*>(s->tls);
  if (len == 0) return 0;
  A().ERR_clear_error();
  t->lastErrno = 0;
  int n = A().SSL_read(t->ssl, buf, clampLength(len));
  return n > 0 ? n : ioFailure(t, n);
}

long tlsWrite(HTSocket* s, const void* buf, size_t len) {
  auto* t = static_cast<TlsSession*>(s->tls);
  if (len == 0) return 0;
  A().ERR_clear_error();
  t->lastErrno = 0;
  int n = A().SSL_write(t->ssl, buf, clampLength(len));
  if (n > 0) return n;
  long r = ioFailure(t, n);
  // A write that sends nothing is a broken session, not an end.
  if (r == 0) errno = EPIPE;
  return -1;
}

// Decrypts what has arrived without waiting for more.
long tlsReadNow(HTSocket* s, void* buf, size_t len) {
  auto* t = static_cast<TlsSession*>(s->tls);
  t->nonBlocking = true;
  long n = tlsRead(s, buf, len);
  t->nonBlocking = false;
  return n;
}

int tlsPending(HTSocket* s) {
  auto* t = static_cast<TlsSession*>(s->tls);
  return A().SSL_pending(t->ssl);
}

void tlsClose(HTSocket* s) {
  auto* t = static_cast<TlsSession*>(s->tls);
  if (!t) return;
  if (!t->failed && t->established) {
    // One close_notify, without waiting for the peer's.
    A().ERR_clear_error();
    A().SSL_shutdown(t->ssl);
  }
  A().SSL_free(t->ssl);
  free(t);
  s->tls = nullptr;
  s->io = HTSocket_plainIo();
}

const HTSocketIo kTlsIo = {tlsRead, tlsReadNow, tlsWrite, tlsPending, tlsClose};

// A handshake in progress: nothing is read or written through the socket
// until it is finished; closing the socket frees it.
long pendingIo(HTSocket*, const void*, size_t) {
  errno = ENOTCONN;
  return -1;
}
long pendingRead(HTSocket* s, void* buf, size_t len) { return pendingIo(s, buf, len); }
int pendingPending(HTSocket*) { return 0; }
const HTSocketIo kTlsPendingIo = {pendingRead, pendingRead, pendingIo, pendingPending, tlsClose};

std::atomic<int> g_handshakeTimeout{HTSSL_HANDSHAKE_TIMEOUT};

// Bounds the handshake's reads and writes for its duration; the socket's
// own time-outs (the origin fetch sets its read time-out) come back
// afterwards. A shorter read time-out of the socket bounds the handshake
// too, so that an origin that never answers it is given up as soon as one
// that never answers a request.
class HandshakeTimeouts {
 public:
  HandshakeTimeouts(int fd, int seconds) : fd_(fd) {
    socklen_t len = sizeof rcv_;
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv_, &len);
    len = sizeof snd_;
    getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd_, &len);
    timeval tv{seconds, 0};
    if ((rcv_.tv_sec > 0 || rcv_.tv_usec > 0) && rcv_.tv_sec < seconds) tv = rcv_;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~HandshakeTimeouts() {
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &rcv_, sizeof rcv_);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &snd_, sizeof snd_);
  }
  HandshakeTimeouts(const HandshakeTimeouts&) = delete;
  HandshakeTimeouts& operator=(const HandshakeTimeouts&) = delete;

 private:
  int fd_;
  timeval rcv_{};
  timeval snd_{};
};

bool isAddressText(const char* host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// The context of the client side, made on first use.
std::once_flag g_clientOnce;
SSL_CTX* g_clientCtx = nullptr;

SSL_CTX* clientContext() {
  std::call_once(g_clientOnce, [] {
    const HTSslApi& a = A();
    SSL_CTX* ctx = a.SSL_CTX_new(a.TLS_client_method());
    if (!ctx) return;
    a.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    a.SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    a.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, nullptr);
    if (a.SSL_CTX_set_default_verify_paths(ctx) != 1) {
      char why[256];
      HTTRACE(kTrace, "TLS......... no system trust store: %s\n", HTSsl_lastError(why, sizeof why));
    }
    a.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    g_clientCtx = ctx;
  });
  return g_clientCtx;
}

}  // namespace

const char* HTSsl_lastError(char* buf, size_t size) {
  if (!size) return buf;
  buf[0] = '\0';
  unsigned long e = A().ERR_get_error();
  if (e) A().ERR_error_string_n(e, buf, size);
  A().ERR_clear_error();
  return buf;
}

void HTSSL_setHandshakeTimeout(int seconds) { g_handshakeTimeout.store(seconds < 1 ? 1 : seconds); }

int HTSsl_startHandshake(HTSocket* s, SSL* ssl) {
  const HTSslApi& a = A();
  BIO_METHOD* method = bioMethod();
  BIO* bio = method ? a.BIO_new(method) : nullptr;
  if (!bio) {
    a.SSL_free(ssl);
    return HTSSL_HANDSHAKE_FAILED;
  }
  auto* t = static_cast<TlsSession*>(HT_CALLOC(1, sizeof(TlsSession)));
  t->ssl = ssl;
  t->fd = s->fd;
  t->server = true;
  a.BIO_set_data(bio, t);
  a.BIO_set_init(bio, 1);
  a.SSL_set_bio(ssl, bio, bio);
  s->tls = t;
  s->io = &kTlsPendingIo;
  return HTSSL_OK;
}

bool HTSsl_handshakePending(const HTSocket* s) { return s && s->tls && s->io == &kTlsPendingIo; }

int HTSsl_stepHandshake(HTSocket* s, bool wait) {
  auto* t = static_cast<TlsSession*>(s->tls);
  if (t->failedCode) return t->failedCode;
  const HTSslApi& a = A();
  int rc;
  a.ERR_clear_error();
  t->lastErrno = 0;
  if (wait) {
    HandshakeTimeouts bound(s->fd, g_handshakeTimeout.load(std::memory_order_relaxed));
    rc = t->server ? a.SSL_accept(t->ssl) : a.SSL_connect(t->ssl);
  } else {
    t->nonBlocking = true;
    rc = a.SSL_accept(t->ssl);
    t->nonBlocking = false;
  }
  if (rc != 1) {
    if (!wait) {
      int err = a.SSL_get_error(t->ssl, rc);
      if (err == SSL_ERROR_WANT_READ) return HTSSL_WANT_READ;
      if (err == SSL_ERROR_WANT_WRITE) return HTSSL_WANT_WRITE;
    }
    int code = HTSSL_HANDSHAKE_FAILED;
    long verify = t->server ? X509_V_OK : a.SSL_get_verify_result(t->ssl);
    if (verify != X509_V_OK) code = HTSSL_VERIFY_FAILED;
    if (HTTRACE_ON(kTrace)) {
      char why[256];
      HTSsl_lastError(why, sizeof why);
      if (code == HTSSL_VERIFY_FAILED) {
        tfprintf(stderr, "TLS......... socket %d: the certificate of %s does not verify: %s\n", s->fd,
                 t->host ? t->host : "the peer", a.X509_verify_cert_error_string(verify));
      } else {
        tfprintf(stderr, "TLS......... socket %d: handshake failed: %s%s\n", s->fd, why,
                 t->lastErrno ? strerror(t->lastErrno) : "");
      }
    }
    a.ERR_clear_error();
    t->failed = true;
    t->failedCode = code;
    return code;
  }
  t->established = true;
  s->io = &kTlsIo;
  if (HTTRACE_ON(kTrace)) {
    const SSL_CIPHER* c = a.SSL_get_current_cipher(t->ssl);
    tfprintf(stderr, "TLS......... socket %d: %s session with %s\n", s->fd, a.SSL_get_version(t->ssl),
             c ? a.SSL_CIPHER_get_name(c) : "?");
  }
  return HTSSL_OK;
}

int HTSsl_runHandshake(HTSocket* s, SSL* ssl, bool server, const char* host) {
  if (!server && host && *host) {
    if (!isAddressText(host)) {
      A().SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host));
    }
    A().SSL_set1_host(ssl, host);
  }
  int rc = HTSsl_startHandshake(s, ssl);
  if (rc != HTSSL_OK) return rc;
  auto* t = static_cast<TlsSession*>(s->tls);
  t->server = server;
  t->host = host;
  rc = HTSsl_stepHandshake(s, true);
  t->host = nullptr;
  // A failed handshake leaves the socket plain, as it was.
  if (rc != HTSSL_OK) tlsClose(s);
  return rc;
}

int HTSSL_connect(HTSocket* socket, const char* host, LTHD*) {
  if (!socket || socket->fd < 0) return HTSSL_HANDSHAKE_FAILED;
  if (socket->tls) return HTSSL_OK;
  if (!HTSsl_bound()) return HTSSL_NOT_READY;
  SSL_CTX* ctx = clientContext();
  SSL* ssl = ctx ? A().SSL_new(ctx) : nullptr;
  if (!ssl) return HTSSL_NOT_READY;
  return HTSsl_runHandshake(socket, ssl, false, host);
}

int HTSSL_sessionClosed(HTSocket* socket) {
  if (!socket || !socket->tls || socket->io != &kTlsIo) return 0;
  auto* t = static_cast<TlsSession*>(socket->tls);
  return (A().SSL_get_shutdown(t->ssl) & SSL_RECEIVED_SHUTDOWN) ? 1 : 0;
}

int HTSSL_isSecure(const HTSocket* socket) { return socket && socket->tls && socket->io == &kTlsIo ? 1 : 0; }

int HTSSL_sessionNames(const HTSocket* socket, char* cipher, size_t cipherSize, char* sessionId, size_t idSize) {
  if (cipher && cipherSize) cipher[0] = '\0';
  if (sessionId && idSize) sessionId[0] = '\0';
  if (!HTSSL_isSecure(socket)) return -1;
  SSL* ssl = static_cast<TlsSession*>(socket->tls)->ssl;
  if (cipher && cipherSize) {
    const SSL_CIPHER* c = A().SSL_get_current_cipher(ssl);
    const char* name = c ? A().SSL_CIPHER_standard_name(c) : nullptr;
    if (name) snprintf(cipher, cipherSize, "%s", name);
  }
  const SSL_SESSION* session = A().SSL_get_session(ssl);
  unsigned int length = 0;
  const unsigned char* id = session ? A().SSL_SESSION_get_id(session, &length) : nullptr;
  if (id && sessionId && idSize > 2 * length) {
    for (unsigned int i = 0; i < length; ++i) snprintf(sessionId + 2 * i, 3, "%02X", id[i]);
  }
  return 0;
}
