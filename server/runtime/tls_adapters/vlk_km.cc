// The key-management adapter: starts OpenSSL and hands out memory. Key
// databases are PEM files made outside the server (openssl), so the
// adapter makes none: no temporary database and no self-signed
// certificate with keys of its own choosing.
#include <openssl/ssl.h>
#include <stdlib.h>
#include <string.h>

#include "vlk_api.h"

#define VLK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// The size of a distinguished-name item the binding allocates.
constexpr size_t kDnItemSize = 52;
}  // namespace

VLK_EXPORT int VLKKM_Init(void) { return OPENSSL_init_ssl(0, nullptr) == 1 ? VLK_OK : VLK_ERR_LIBRARY; }

VLK_EXPORT void* VLKKM_Malloc(size_t size) { return calloc(1, size ? size : 1); }

VLK_EXPORT void VLKKM_Free(void* block) { free(block); }

VLK_EXPORT int VLKKM_InitDNItem(void* item) {
  if (!item) return VLK_ERR_ARGUMENT;
  memset(item, 0, kDnItemSize);
  return VLK_OK;
}

VLK_EXPORT int VLKKM_GetMaxCryptoKeySize(void) { return 4096; }

VLK_EXPORT int VLKKM_CreateNewKeyDb(const char*, const char*, int, void** keyDb) {
  if (keyDb) *keyDb = nullptr;
  return VLK_ERR_NOT_SUPPORTED;
}

VLK_EXPORT int VLKKM_CreateSelfSignedCert(void*, const char*, int, int, int, void*, int, int, int) {
  return VLK_ERR_NOT_SUPPORTED;
}

VLK_EXPORT int VLKKM_RemoveKeyDb(const char*) { return VLK_ERR_NOT_SUPPORTED; }

VLK_EXPORT int VLKKM_CloseKeyDb(void*) { return VLK_OK; }
