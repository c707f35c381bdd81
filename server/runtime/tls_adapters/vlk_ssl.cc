// The secure-socket adapter over OpenSSL: an environment is an SSL_CTX
// made from its attributes, a secure socket an SSL on a descriptor.
//
// Protocols are TLS 1.2 and 1.3, renegotiation is off, and a client
// environment verifies the peer's certificate chain against the system
// trust store (SSL_CERT_FILE and SSL_CERT_DIR override it). Writes never
// raise SIGPIPE: the SSL talks to the descriptor through a BIO that sends
// with MSG_NOSIGNAL.
#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <mutex>
#include <new>
#include <string>

#include "vlk_api.h"

// Exposes a C interface over OpenSSL in which every object travels as an opaque handle whose first
// int tells its kind. A caller opens an environment, sets its attributes, initialises it into an
// SSL_CTX, opens secure sockets from it, gives each a descriptor and then runs the handshake
// before reading or writing. Each step checks the state left by the one before and answers
// VLK_ERR_STATE when called out of turn. OpenSSL reaches the descriptor through the BIO callbacks,
// which find their SecureSocket in the BIO's data pointer.
#define VLK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// No kind is 0, because kindOf answers 0 for a null handle.
enum Kind { kEnvironment = 1, kSocket = 2 };

// The kind must stay the first member, since kindOf reads it straight from the start of the
// object.
struct Environment {
  int kind = kEnvironment;
  std::string file, password, label;
  // Zero means not set; makeContext refuses an environment whose protocol or session type was
  // never given.
  int protocol = 0, sessionType = 0, renegotiation = 0, ciphers = 0;
  // Once this is set the attribute setters refuse changes, so the context and the attributes it
  // was made from stay in step.
  SSL_CTX* ctx = nullptr;  // made by vlk_environment_init
};

// The kind comes first here too. The environment is borrowed and must still be open at the
// handshake, which reads its session type; the SSL is owned, while the descriptor stays the
// caller's and is not closed here.
struct SecureSocket {
  int kind = kSocket;
  Environment* env = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  // Set by bioRead when the peer ends the stream, and reported to OpenSSL through bioCtrl.
  bool eof = false;
  bool up = false;      // the handshake completed
  bool failed = false;  // a fatal error: no close_notify
};

// The handle must be null or come from one of the two open calls, because the int is read before
// anything about the object is known.
int kindOf(void* handle) { return handle ? *static_cast<int*>(handle) : 0; }

// ---- The BIO over the descriptor ----

int bioWrite(BIO* b, const char* data, int len) {
  // No retry flag is set on the BIO, so apart from EINTR every failed send, including one that
  // would block, is final for the SSL; the adapter therefore expects a blocking descriptor.
  auto* s = static_cast<SecureSocket*>(BIO_get_data(b));
  ssize_t n;
  do {
    n = send(s->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

int bioRead(BIO* b, char* buf, int size) {
  auto* s = static_cast<SecureSocket*>(BIO_get_data(b));
  ssize_t n;
  do {
    n = recv(s->fd, buf, static_cast<size_t>(size), 0);
  } while (n < 0 && errno == EINTR);
  // A return of 0 alone does not tell OpenSSL why the read stopped; the flag lets its later
  // end-of-file query be answered.
  if (n == 0) s->eof = true;
  return n < 0 ? -1 : static_cast<int>(n);
}

long bioCtrl(BIO* b, int cmd, long, void*) {
  auto* s = static_cast<SecureSocket*>(BIO_get_data(b));
  // The handshake flushes after its messages and takes a result of 0 as failure. Nothing is
  // buffered here, so success is the true answer.
  if (cmd == BIO_CTRL_FLUSH) return 1;
  if (cmd == BIO_CTRL_EOF) return s && s->eof ? 1 : 0;
  return 0;
}

BIO_METHOD* bioMethod() {
  static std::once_flag once;
  static BIO_METHOD* method = nullptr;
  // The method table is built once and shared by all sockets. If BIO_meth_new fails, the lambda
  // still returns normally, so it is not run again and every later call gives null.
  std::call_once(once, [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "vlk socket");
    if (!m) return;
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    method = m;
  });
  return method;
}

// ---- Environments ----

int passPhrase(char* buf, int size, int, void* user) {
  // The user pointer is the environment's password string, set in makeContext. The result is a
  // length and no terminator is written; a password longer than the buffer is cut to the buffer's
  // size.
  const std::string* p = static_cast<const std::string*>(user);
  int n = static_cast<int>(p->size()) < size ? static_cast<int>(p->size()) : size;
  memcpy(buf, p->data(), static_cast<size_t>(n));
  return n;
}

bool isFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The PEM file of the environment's label: "<label>.pem" beside the key
// database, or the database itself when the label is its own name.
std::string labelFile(const Environment& e) {
  size_t slash = e.file.rfind('/');
  std::string dir = slash == std::string::npos ? "." : e.file.substr(0, slash);
  std::string base = slash == std::string::npos ? e.file : e.file.substr(slash + 1);
  // A label with a slash would lead out of the database's directory, so it names no file.
  if (e.label.find('/') != std::string::npos) return "";
  // With file "keys/ring.pem" and label "site" this gives "keys/site.pem". If that is no regular
  // file, the base "ring" is compared with "site", differs, and the result is empty. With file
  // "keys/ring" and label "ring", and no "keys/ring.pem", the database itself is returned.
  std::string beside = dir + "/" + e.label + ".pem";
  if (isFile(beside)) return beside;
  if (base.size() > 4 && base.compare(base.size() - 4, 4, ".pem") == 0) base.erase(base.size() - 4);
  return base == e.label ? e.file : "";
}

// The context is stored only after the key and certificate have loaded and matched, so a failed
// attempt leaves the environment without one and its attributes can be corrected and tried again.
int makeContext(Environment* e) {
  bool server = e->sessionType == VLK_SESSION_SERVER;
  if (e->file.empty() || e->label.empty() || e->protocol != VLK_PROTOCOL_TLS || e->sessionType == 0) {
    return VLK_ERR_ARGUMENT;
  }
  std::string pem = labelFile(*e);
  if (pem.empty()) return VLK_ERR_LABEL;
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx) return VLK_ERR_LIBRARY;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Ignoring an unexpected EOF makes OpenSSL treat a stream that ends without close_notify as
  // closed by the peer, which vlk_secure_soc_read then reports as success with 0 bytes.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (!server) {
    SSL_CTX_set_default_verify_paths(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  SSL_CTX_set_default_passwd_cb(ctx, passPhrase);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, &e->password);
  // One PEM file supplies both the private key and the certificate chain; the last call checks
  // that the two belong together.
  bool ok = SSL_CTX_use_PrivateKey_file(ctx, pem.c_str(), SSL_FILETYPE_PEM) == 1 &&
            SSL_CTX_use_certificate_chain_file(ctx, pem.c_str()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  // The callback and its pointer into the environment are needed only while the key file is read,
  // so the context does not keep them.
  SSL_CTX_set_default_passwd_cb(ctx, nullptr);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  ERR_clear_error();
  if (!ok) {
    SSL_CTX_free(ctx);
    return VLK_ERR_KEY_DATABASE;
  }
  e->ctx = ctx;
  return VLK_OK;
}

}  // namespace

VLK_EXPORT int vlk_environment_open(void** environment) {
  if (!environment) return VLK_ERR_ARGUMENT;
  *environment = new (std::nothrow) Environment();
  return *environment ? VLK_OK : VLK_ERR_MEMORY;
}

VLK_EXPORT int vlk_environment_close(void** environment) {
  if (!environment || kindOf(*environment) != kEnvironment) return VLK_ERR_ARGUMENT;
  auto* e = static_cast<Environment*>(*environment);
  if (e->ctx) SSL_CTX_free(e->ctx);
  // The password bytes are overwritten before the string gives its memory back; OPENSSL_cleanse is
  // used because a plain memset before a delete may be optimised away.
  OPENSSL_cleanse(e->password.data(), e->password.size());
  delete e;
  *environment = nullptr;
  return VLK_OK;
}

VLK_EXPORT int vlk_attribute_set_buffer(void* handle, int attribute, const char* value, int length) {
  if (kindOf(handle) != kEnvironment || !value || length < 0) return VLK_ERR_ARGUMENT;
  auto* e = static_cast<Environment*>(handle);
  if (e->ctx) return VLK_ERR_STATE;
  // A length of 0 means NUL-terminated text, otherwise exactly that many bytes are taken: "abcdef"
  // with length 3 stores "abc", with length 0 all six characters.
  std::string text = length ? std::string(value, static_cast<size_t>(length)) : std::string(value);
  switch (attribute) {
    case VLK_ATTR_KEYDB_FILE: e->file = text; return VLK_OK;
    case VLK_ATTR_KEYDB_PASSWORD: e->password = text; return VLK_OK;
    case VLK_ATTR_KEYDB_LABEL: e->label = text; return VLK_OK;
  }
  return VLK_ERR_ARGUMENT;
}

VLK_EXPORT int vlk_attribute_set_enum(void* handle, int attribute, int value) {
  if (kindOf(handle) != kEnvironment) return VLK_ERR_ARGUMENT;
  auto* e = static_cast<Environment*>(handle);
  if (e->ctx) return VLK_ERR_STATE;
  switch (attribute) {
    case VLK_ATTR_PROTOCOL:
      if (value != VLK_PROTOCOL_TLS) return VLK_ERR_ARGUMENT;
      e->protocol = value;
      return VLK_OK;
    case VLK_ATTR_SESSION_TYPE:
      if (value != VLK_SESSION_CLIENT && value != VLK_SESSION_SERVER) return VLK_ERR_ARGUMENT;
      e->sessionType = value;
      return VLK_OK;
    case VLK_ATTR_RENEGOTIATION:
      if (value != VLK_RENEGOTIATION_NONE) return VLK_ERR_ARGUMENT;
      e->renegotiation = value;
      return VLK_OK;
    case VLK_ATTR_CIPHER_POLICY:
      if (value != VLK_CIPHERS_DEFAULT) return VLK_ERR_ARGUMENT;
      e->ciphers = value;
      return VLK_OK;
  }
  return VLK_ERR_ARGUMENT;
}

VLK_EXPORT int vlk_environment_init(void* environment) {
  if (kindOf(environment) != kEnvironment) return VLK_ERR_ARGUMENT;
  auto* e = static_cast<Environment*>(environment);
  if (e->ctx) return VLK_ERR_STATE;
  return makeContext(e);
}

VLK_EXPORT int vlk_secure_soc_open(void* environment, void** handle) {
  if (kindOf(environment) != kEnvironment || !handle) return VLK_ERR_ARGUMENT;
  auto* e = static_cast<Environment*>(environment);
  if (!e->ctx) return VLK_ERR_STATE;
  auto* s = new (std::nothrow) SecureSocket();
  if (!s) return VLK_ERR_MEMORY;
  s->env = e;
  // SSL_new takes its own reference to the context, so the SSL_CTX lives as long as the SSL does.
  s->ssl = SSL_new(e->ctx);
  if (!s->ssl) {
    delete s;
    return VLK_ERR_MEMORY;
  }
  *handle = s;
  return VLK_OK;
}

VLK_EXPORT int vlk_attribute_set_numeric_value(void* handle, int attribute, long value) {
  if (kindOf(handle) != kSocket || attribute != VLK_ATTR_SOCKET_FD || value < 0) return VLK_ERR_ARGUMENT;
  auto* s = static_cast<SecureSocket*>(handle);
  // A descriptor can be given once; a second one needs a new secure socket.
  if (s->fd >= 0) return VLK_ERR_STATE;
  BIO_METHOD* m = bioMethod();
  BIO* bio = m ? BIO_new(m) : nullptr;
  if (!bio) return VLK_ERR_MEMORY;
  s->fd = static_cast<int>(value);
  // The callbacks reach the descriptor through this pointer, so it is set before the BIO is marked
  // ready and handed over.
  BIO_set_data(bio, s);
  BIO_set_init(bio, 1);
  // The same BIO serves both directions. SSL_set_bio takes over the one reference, and SSL_free
  // later releases it.
  SSL_set_bio(s->ssl, bio, bio);
  return VLK_OK;
}

VLK_EXPORT int vlk_secure_soc_init(void* handle) {
  if (kindOf(handle) != kSocket) return VLK_ERR_ARGUMENT;
  auto* s = static_cast<SecureSocket*>(handle);
  if (s->fd < 0 || s->up) return VLK_ERR_STATE;
  ERR_clear_error();
  int rc = s->env->sessionType == VLK_SESSION_SERVER ? SSL_accept(s->ssl) : SSL_connect(s->ssl);
  ERR_clear_error();
  if (rc != 1) {
    // After a failed handshake the socket can only be closed: reads and writes need up, and close
    // sends no close_notify.
    s->failed = true;
    return VLK_ERR_HANDSHAKE;
  }
  s->up = true;
  return VLK_OK;
}

VLK_EXPORT int vlk_secure_soc_read(void* handle, void* buffer, int size, int* read) {
  if (read) *read = 0;
  if (kindOf(handle) != kSocket || !buffer || size < 0 || !read) return VLK_ERR_ARGUMENT;
  auto* s = static_cast<SecureSocket*>(handle);
  if (!s->up || s->failed) return VLK_ERR_STATE;
  if (size == 0) return VLK_OK;
  // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work could
  // turn an orderly close into an error.
  ERR_clear_error();
  int n = SSL_read(s->ssl, buffer, size);
  if (n > 0) {
    *read = n;
    return VLK_OK;
  }
  // This must run before the queue is cleared again. Success with 0 bytes read tells the caller
  // that the stream has ended.
  if (SSL_get_error(s->ssl, n) == SSL_ERROR_ZERO_RETURN) return VLK_OK;  // the peer's close
  s->failed = true;
  ERR_clear_error();
  return VLK_ERR_IO;
}

VLK_EXPORT int vlk_secure_soc_write(void* handle, const void* data, int length, int* written) {
  if (written) *written = 0;
  if (kindOf(handle) != kSocket || !data || length < 0 || !written) return VLK_ERR_ARGUMENT;
  auto* s = static_cast<SecureSocket*>(handle);
  if (!s->up || s->failed) return VLK_ERR_STATE;
  if (length == 0) return VLK_OK;
  ERR_clear_error();
  // Partial writes are not enabled, so SSL_write succeeds only when the whole buffer went out and
  // the count then equals length.
  int n = SSL_write(s->ssl, data, length);
  if (n > 0) {
    *written = n;
    return VLK_OK;
  }
  s->failed = true;
  ERR_clear_error();
  return VLK_ERR_IO;
}

VLK_EXPORT int vlk_secure_soc_close(void** handle) {
  if (!handle || kindOf(*handle) != kSocket) return VLK_ERR_ARGUMENT;
  auto* s = static_cast<SecureSocket*>(*handle);
  // One call sends close_notify and does not wait for the peer's own.
  if (s->up && !s->failed) SSL_shutdown(s->ssl);
  ERR_clear_error();
  // The SSL goes first, since its BIO still points at the SecureSocket.
  SSL_free(s->ssl);
  delete s;
  *handle = nullptr;
  return VLK_OK;
}
