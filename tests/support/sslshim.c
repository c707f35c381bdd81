/* Stand-ins for the TLS library in the loader tests. Linked with libssl and
 * libcrypto, so every entry point the loader binds is found through them,
 * except one the shim puts first: SSLSHIM_OLD reports a version older than
 * 3.0, the default build a library whose start fails. The shim's symbols
 * have a version of their own (sslshim.map): libssl's calls to its own
 * versioned entry points stay inside libssl, so nothing of the libraries
 * holds the shim and a loader that closes it really unloads it. */
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <stdint.h>

#define SSLSHIM_EXPORT __attribute__((visibility("default")))

#ifdef SSLSHIM_OLD
SSLSHIM_EXPORT unsigned long OpenSSL_version_num(void) { return 0x10101000UL; }
#else
SSLSHIM_EXPORT int OPENSSL_init_ssl(uint64_t opts, const OPENSSL_INIT_SETTINGS* settings) {
  (void)opts;
  (void)settings;
  return 0;
}
#endif
