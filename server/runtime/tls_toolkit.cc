// The TLS toolkit binding: loading a toolkit version's two libraries and
// their twenty entry points, TLS contexts over a key database and sessions
// over socket objects.
#include "server/runtime/tls_toolkit.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "corvlib/dll.h"
#include "server/runtime/socket_objects.h"
#include "server/runtime/tls_adapters/vlk_api.h"

// X(library, name): library 0 is the key-management one, 1 the
// secure-socket one; the order is the table's.
#define TLS_ENTRY_POINTS(X)             \
  X(0, VLKKM_Init)                      \
  X(0, VLKKM_Malloc)                    \
  X(0, VLKKM_Free)                      \
  X(0, VLKKM_InitDNItem)                \
  X(0, VLKKM_CreateSelfSignedCert)      \
  X(0, VLKKM_GetMaxCryptoKeySize)       \
  X(0, VLKKM_CreateNewKeyDb)            \
  X(0, VLKKM_RemoveKeyDb)               \
  X(0, VLKKM_CloseKeyDb)                \
  X(1, vlk_environment_open)            \
  X(1, vlk_environment_close)           \
  X(1, vlk_attribute_set_buffer)        \
  X(1, vlk_attribute_set_enum)          \
  X(1, vlk_environment_init)            \
  X(1, vlk_secure_soc_read)             \
  X(1, vlk_secure_soc_write)            \
  X(1, vlk_secure_soc_open)             \
  X(1, vlk_attribute_set_numeric_value) \
  X(1, vlk_secure_soc_init)             \
  X(1, vlk_secure_soc_close)

// One toolkit version: its two file names, their handles and a function pointer for each entry
// point. The instances are globals filled in by load, which tlsLoadLibrary runs at most once for
// each.
struct TlsLibrary {
  TlsLibrary(const char* km, const char* ssl) : files{km, ssl} {}
  const char* files[2];  // key management, secure sockets
  void* handles[2] = {nullptr, nullptr};
// Expands the entry point list into one null pointer per name, so a name added to the list gets
// both its field here and its binding in load.
#define TLS_FIELD(lib, name) name##_fn name = nullptr;
  TLS_ENTRY_POINTS(TLS_FIELD)
#undef TLS_FIELD
  bool ready = false;
  // Makes threads that ask for the same version at once wait for a single load.
  std::once_flag once;
};

namespace {

// The toolkit versions' library names ("x.dll" is looked for as x.so).
TlsLibrary g_v4("vlk4km.dll", "vlk4ssl.dll");
TlsLibrary g_v5("vlk8km.dll", "vlk8ssl.dll");

// Every early return leaves ready false, and since the once flag is then used up the version stays
// unavailable for the life of the process.
void load(TlsLibrary* t) {
  for (int i = 0; i < 2; ++i) {
    t->handles[i] = HTDll_load(t->files[i], nullptr, 0);
    if (!t->handles[i]) return;
  }
// For X(1, vlk_secure_soc_read) this looks the name up in handles[1] and casts it to
// vlk_secure_soc_read_fn. Only VLKKM_Init is required at load time; other functions test the
// pointers they need before calling them.
#define TLS_BIND(lib, name) t->name = reinterpret_cast<name##_fn>(HTDll_symbol(t->handles[lib], #name));
  TLS_ENTRY_POINTS(TLS_BIND)
#undef TLS_BIND
  if (!t->VLKKM_Init || t->VLKKM_Init() != 0) return;
  t->ready = true;
}

// The binding's temporary key database would hold a self-signed
// certificate with a key and password of its own making; none is made, so
// a context always names a key database it was given.
int createSelfSigned(TlsContext*) { return VLK_ERR_NOT_SUPPORTED; }

// The environment of a context, in the toolkit's call order; 0 when every
// call returned 0.
int environmentInit(TlsContext* c) {
  // On failure a half-built environment stays in the context, and tlsContextFree, which
  // tlsContextNew calls next, closes it.
  TlsLibrary* t = c->library;
  if (!t->vlk_environment_open || !t->vlk_attribute_set_buffer || !t->vlk_attribute_set_enum ||
      !t->vlk_environment_init) {
    return VLK_ERR_ARGUMENT;
  }
  int rc = t->vlk_environment_open(&c->environment);
  // The length 0 tells the adapter that the text is NUL-terminated.
  if (rc == 0) rc = t->vlk_attribute_set_buffer(c->environment, VLK_ATTR_KEYDB_FILE, c->keyDbFile, 0);
  if (rc == 0) rc = t->vlk_attribute_set_buffer(c->environment, VLK_ATTR_KEYDB_PASSWORD, c->keyDbPassword, 0);
  if (rc == 0) rc = t->vlk_attribute_set_buffer(c->environment, VLK_ATTR_KEYDB_LABEL, c->label, 0);
  if (rc == 0) rc = t->vlk_attribute_set_enum(c->environment, VLK_ATTR_RENEGOTIATION, VLK_RENEGOTIATION_NONE);
  if (rc == 0) rc = t->vlk_attribute_set_enum(c->environment, VLK_ATTR_CIPHER_POLICY, VLK_CIPHERS_DEFAULT);
  if (rc == 0) {
    int type = c->sessionType == TLS_SESSION_SERVER ? VLK_SESSION_SERVER : VLK_SESSION_CLIENT;
    rc = t->vlk_attribute_set_enum(c->environment, VLK_ATTR_SESSION_TYPE, type);
  }
  if (rc == 0) rc = t->vlk_attribute_set_enum(c->environment, VLK_ATTR_PROTOCOL, VLK_PROTOCOL_TLS);
  // Comes last because the adapter builds its context here from the attributes and refuses changes
  // to them afterwards.
  if (rc == 0) rc = t->vlk_environment_init(c->environment);
  return rc;
}

// 511 characters and the terminator fill a 512-byte field exactly; a 512-character text is
// refused. tlsContextNew relies on this for its strcpy calls.
bool fits(const char* text) { return text && strlen(text) <= TLS_FIELD_MAX; }

// The volatile pointer keeps the compiler from dropping writes to memory that is freed right
// afterwards.
void wipe(volatile char* p, size_t n) {
  while (n--) *p++ = 0;
}

// ---- The socket objects' TLS layer ----

void* opsSessionNew(void* context, SocketObject* object) {
  return tlsSessionNew(object, static_cast<TlsContext*>(context));
}
void opsSessionFree(void* session) { tlsSessionFree(static_cast<TlsSession*>(session)); }
// Turns the 1 or 0 of tlsHandshake into the 0 or errno value used by this layer.
int opsHandshake(void* session, int) { return tlsHandshake(static_cast<TlsSession*>(session)) ? 0 : EPROTO; }
long opsSend(void* session, const void* data, size_t len) {
  // The toolkit counts in int, so a longer buffer is offered only up to INT_MAX and the caller
  // must go on from the returned count.
  int n = tlsWrite(static_cast<TlsSession*>(session), data, len > INT_MAX ? INT_MAX : static_cast<int>(len));
  // tlsWrite gives 0 on failure, which becomes -1 here; a send of length 0 therefore also gives
  // -1.
  return n > 0 ? n : -1;
}
long opsRecv(void* session, void* buf, size_t size) {
  // The 0 of tlsRead is passed on as it is, so the end of the stream and a failed read look alike
  // to the caller.
  return tlsRead(static_cast<TlsSession*>(session), buf, size > INT_MAX ? INT_MAX : static_cast<int>(size));
}
int opsLastError(void* session) { return tlsLastError(static_cast<TlsSession*>(session)); }

// Filled by position, so the order must follow the members of SockTlsOps.
const SockTlsOps kSocketOps = {opsSessionNew, opsSessionFree, opsHandshake, opsSend, opsRecv, opsLastError};
std::once_flag g_installOnce;

}  // namespace

TlsLibrary* tlsLoadLibrary(int version) {
  TlsLibrary* t = version == 4 ? &g_v4 : version == 5 ? &g_v5 : nullptr;
  if (!t) return nullptr;
  // Returns only after the load has finished, in this thread or another, so ready can be read
  // without a lock.
  std::call_once(t->once, load, t);
  return t->ready ? t : nullptr;
}

TlsContext* tlsContextNew(int sessionType, int version, const char* keyDbFile, const char* password,
                          const char* label) {
  TlsLibrary* t = tlsLoadLibrary(version);
  if (!t) return nullptr;
  // Zeroed memory leaves environment null, which lets tlsContextFree clean up from any of the
  // failure points below.
  auto* c = static_cast<TlsContext*>(calloc(1, sizeof(TlsContext)));
  if (!c) return nullptr;
  c->sessionType = sessionType;
  c->version = version;
  c->library = t;
  // The password may be empty but not null, while the file and label need text. Anything missing
  // leads to createSelfSigned, which refuses, so the result is null.
  if (keyDbFile && *keyDbFile && password && label && *label) {
    if (!fits(keyDbFile) || !fits(password) || !fits(label)) {
      tlsContextFree(c);
      return nullptr;
    }
    strcpy(c->keyDbFile, keyDbFile);
    strcpy(c->keyDbPassword, password);
    strcpy(c->label, label);
  } else if (createSelfSigned(c) != 0) {
    tlsContextFree(c);
    return nullptr;
  }
  if (environmentInit(c) != 0) {
    tlsContextFree(c);
    return nullptr;
  }
  // Runs only after an environment has initialised, so a failed context never changes the socket
  // objects' TLS layer.
  std::call_once(g_installOnce, [] { sockSetTlsOps(&kSocketOps); });
  return c;
}

// Sessions hold a plain pointer to their context and use its library when they are freed, so they
// must be freed before it.
void tlsContextFree(TlsContext* c) {
  if (!c) return;
  if (c->environment && c->library->vlk_environment_close) c->library->vlk_environment_close(&c->environment);
  // A database the binding made would be removed here; none is made.
  wipe(c->keyDbPassword, sizeof c->keyDbPassword);
  free(c);
}

TlsSession* tlsSessionNew(SocketObject* socket, TlsContext* context) {
  if (!context || !context->environment) return nullptr;
  auto* s = static_cast<TlsSession*>(calloc(1, sizeof(TlsSession)));
  if (!s) return nullptr;
  // Both pointers are borrowed. The secure socket itself is made later, by tlsHandshake.
  s->context = context;
  s->socket = socket;
  return s;
}

void tlsSessionFree(TlsSession* s) {
  if (!s) return;
  if (s->handle && s->context->library->vlk_secure_soc_close) s->context->library->vlk_secure_soc_close(&s->handle);
  free(s);
}

int tlsHandshake(TlsSession* s) {
  if (!s || !s->socket) return 0;
  TlsLibrary* t = s->context->library;
  if (!t->vlk_secure_soc_open || !t->vlk_attribute_set_numeric_value || !t->vlk_secure_soc_init) return 0;
  // A socket opened again gets a new secure socket.
  if (s->handle && t->vlk_secure_soc_close) t->vlk_secure_soc_close(&s->handle);
  // The order is fixed: the adapter needs a secure socket before it takes a descriptor, and a
  // descriptor before the handshake. When a later step fails the handle stays in the session, to
  // be closed by the next attempt or by tlsSessionFree.
  if (t->vlk_secure_soc_open(s->context->environment, &s->handle) != 0) return 0;
  if (t->vlk_attribute_set_numeric_value(s->handle, VLK_ATTR_SOCKET_FD, sockFd(s->socket)) != 0) return 0;
  return t->vlk_secure_soc_init(s->handle) == 0 ? 1 : 0;
}

int tlsWrite(TlsSession* s, const void* data, int len) {
  if (!s || !s->handle || !s->context->library->vlk_secure_soc_write) return 0;
  // Stays 0 unless the toolkit reports success, and a session without a handshake attempt has no
  // handle and also gives 0.
  int written = 0;
  return s->context->library->vlk_secure_soc_write(s->handle, data, len, &written) == 0 ? written : 0;
}

int tlsRead(TlsSession* s, void* buf, int size) {
  if (!s || !s->handle || !s->context->library->vlk_secure_soc_read) return 0;
  int read = 0;
  return s->context->library->vlk_secure_soc_read(s->handle, buf, size, &read) == 0 ? read : 0;
}

int tlsLastError(TlsSession*) { return 0; }

const SockTlsOps* tlsSocketOps(void) { return &kSocketOps; }
