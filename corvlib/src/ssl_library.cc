// Loading the TLS libraries: dlopen of libssl and libcrypto and the binding
// of every entry point the family calls.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "corvlib/ssl.h"
#include "corvlib/trace.h"
#include "ssl_api.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_TLS;

HTSslApi g_api;
std::atomic<bool> g_bound{false};
std::atomic<int> g_state{0};  // 0 not loaded, 1 loaded, -1 marked unused

struct EntryPoint {
  int library;
  const char* name;
  void** slot;
};

const EntryPoint kEntryPoints[] = {
#define HTSSL_ROW(lib, name) {lib, #name, reinterpret_cast<void**>(&g_api.name)},
    HTSSL_ENTRY_POINTS(HTSSL_ROW)
#undef HTSSL_ROW
};

void* openLibrary(const std::string& name) {
  void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    HTTRACE(kTrace, "TLS......... cannot open %s: %s\n", name.c_str(), why ? why : "");
  }
  return h;
}

// A load that fails after the libraries were opened closes them again and
// forgets every entry point bound so far: the family stays without TLS.
int unload(void* ssl, void* crypto, int code) {
  for (const EntryPoint& e : kEntryPoints) *e.slot = nullptr;
  dlclose(ssl);
  dlclose(crypto);
  return code;
}

}  // namespace

const HTSslApi& HTSsl_api() { return g_api; }
bool HTSsl_bound() { return g_bound.load(std::memory_order_acquire); }

int HTSSL_load(void) {
  if (HTSsl_bound()) return HTSSL_OK;
  std::string sslName = HTSSL_SSL_LIBRARY, cryptoName = HTSSL_CRYPTO_LIBRARY;
  if (const char* env = getenv(HTSSL_LIBRARY_ENV); env && *env) {
    const char* colon = strchr(env, ':');
    sslName.assign(env, colon ? static_cast<size_t>(colon - env) : strlen(env));
    if (colon && colon[1]) cryptoName = colon + 1;
  }
  // libcrypto first: libssl needs it, and a crypto library named apart is
  // then the one libssl finds already loaded.
  void* crypto = openLibrary(cryptoName);
  if (!crypto) return HTSSL_NO_CRYPTO_LIBRARY;
  void* ssl = openLibrary(sslName);
  if (!ssl) {
    dlclose(crypto);
    return HTSSL_NO_SSL_LIBRARY;
  }
  void* handles[2] = {ssl, crypto};
  for (const EntryPoint& e : kEntryPoints) {
    *e.slot = dlsym(handles[e.library], e.name);
    if (!*e.slot) {
      HTTRACE(kTrace, "TLS......... entry point %s missing\n", e.name);
      return unload(ssl, crypto, HTSSL_MISSING_ENTRY);
    }
  }
  unsigned long version = g_api.OpenSSL_version_num();
  if (version < 0x30000000UL) {
    HTTRACE(kTrace, "TLS......... library version %lx is older than 3.0\n", version);
    return unload(ssl, crypto, HTSSL_OLD_LIBRARY);
  }
  if (g_api.OPENSSL_init_ssl(0, nullptr) != 1) return unload(ssl, crypto, HTSSL_LIBRARY_START);
  HTTRACE(kTrace, "TLS......... %s and %s loaded (version %lx)\n", sslName.c_str(), cryptoName.c_str(), version);
  // The libraries stay loaded for the life of the process.
  g_bound.store(true, std::memory_order_release);
  return HTSSL_OK;
}

void HTSSL_markLoaded(void) {
  if (HTSsl_bound()) g_state.store(1, std::memory_order_release);
}

int HTSSL_loaded(void) { return HTSsl_bound() ? 1 : 0; }

int HTSSL_available(void) { return g_state.load(std::memory_order_acquire) == 1; }

void HTSsl_markUnusedState() { g_state.store(-1, std::memory_order_release); }

const char* HTSSL_loadErrorText(int code) {
  switch (code) {
    case HTSSL_OK: return "the security library is loaded";
    case HTSSL_NO_SSL_LIBRARY: return "the TLS library (libssl) cannot be opened";
    case HTSSL_NO_CRYPTO_LIBRARY: return "the cryptographic library (libcrypto) cannot be opened";
    case HTSSL_MISSING_ENTRY: return "the TLS library lacks an entry point this server needs";
    case HTSSL_OLD_LIBRARY: return "the TLS library is older than version 3.0";
    case HTSSL_LIBRARY_START: return "the TLS library does not start";
  }
  return "unknown load result";
}
