// URI normalisation, vary strings, file and variant ids, and the URI
// translator hook.
#include "server/cache/uri_ids.h"

// The low-level digest functions are deprecated but kept by the library;
// they are what a short input is hashed fastest with.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <pthread.h>
#include <string.h>

#include <atomic>

#include "corvlib/lthd.h"
#include "corvlib/marks.h"
#include "corvlib/memory.h"
#include "server/cache/device_format.h"
#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"

namespace {

struct Translator {
  HTCUriTranslateFn toCache;
  HTCUriTranslateFn fromCache;
  const Translator* replaced;  // kept: a thread may still be reading it
};

// Registered once at start and replaced rarely.
std::atomic<const Translator*> g_translator{nullptr};

inline unsigned char upper(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// SHA-1 through the digest's own functions: for names of a few hundred
// bytes the generic digest interface costs more than the digest itself
// (a context set up per call), and a hit hashes its URI on every open.
// The digest is the same, so the store's names on its devices are too.
void sha1(const void* data, size_t length, unsigned char out[20]) {
  if (!SHA1(static_cast<const unsigned char*>(data), length, out)) {
    // The digest cannot fail short of a broken library.
    HTMemory_outOfMemory(__FILE__, __func__, __LINE__, length);
  }
}

}  // namespace

int HTCFsOps_UriCopy(char* dst, const char* src, int dstLen) {
  if (!src || !dst || src[0] == '\0') return -1;
  int state = 0;
  int authority = 0;
  int i = 0;
  for (;; ++i) {
    if (i >= dstLen) return -1;
    const unsigned char c = static_cast<unsigned char>(src[i]);
    if (c == '\0' || state == 12) break;
    const unsigned char u = upper(c);
    unsigned char out = u;
    switch (state) {
      case 0: state = u == 'F' ? 5 : u == ':' ? 13 : 1; break;
      case 1: state = u == ':' ? 2 : 1; break;
      case 2: state = u == '/' ? 3 : 13; break;
      case 3: state = u == '/' ? 4 : 13; break;
      case 4: state = u == '/' ? 12 : 4; break;
      case 5: state = u == 'T' ? 6 : u == ':' ? 2 : 1; break;
      case 6: state = u == 'P' ? 7 : u == ':' ? 2 : 1; break;
      case 7: state = u == ':' ? 8 : 1; break;
      case 8: state = u == '/' ? 9 : 13; break;
      case 9:
        if (u == '/') {
          authority = i + 1;
          state = 10;
        } else {
          state = 13;
        }
        break;
      case 10:
        // An ftp authority keeps its case until it shows whether it has a
        // user part.
        out = c;
        if (c == '@') {
          state = 11;
        } else if (c == '/') {
          for (int k = authority; k < i; ++k) {
            dst[k] = static_cast<char>(upper(static_cast<unsigned char>(dst[k])));
          }
          state = 12;
        }
        break;
      case 11: state = u == '/' ? 12 : 11; break;
      default: break;  // 13: upper-case to the end
    }
    dst[i] = static_cast<char>(out);
  }
  // The rest after the authority's '/' is copied as it is.
  for (; src[i] != '\0'; ++i) {
    if (i >= dstLen) return -1;
    dst[i] = src[i];
  }
  if (i >= dstLen) return -1;
  dst[i] = '\0';
  return i + 1;
}

int HTCFsOps_VariantCopy(char* dst, const char* uri, const char* header, const char* value, int dstLen,
                         uint16_t* varySum) {
  int n = HTCFsOps_UriCopy(dst, uri, dstLen);
  if (n < 0) return -1;
  if (!header) header = "";
  if (!value) value = "";
  dst[n - 1] = ':';
  int pos = n;
  uint32_t s = 0;
  for (int k = 0; header[k] != '\0' && pos < dstLen; ++k) {
    dst[pos++] = static_cast<char>(upper(static_cast<unsigned char>(header[k])));
    // The sum runs over the first bytes of dst, which hold the normalised
    // URI; it is a stored field and stays as devices carry it.
    s = s ^ (s << 2) ^ static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(dst[k])));
  }
  if (pos >= dstLen) return -1;
  dst[pos++] = ':';
  for (const char* v = value; *v != '\0'; ++v) {
    if (pos >= dstLen) return -1;
    dst[pos++] = *v;
  }
  if (pos >= dstLen) return -1;
  dst[pos] = '\0';
  uint16_t sum = static_cast<uint16_t>(s & 0xFFFF);
  if (varySum) *varySum = sum == 0 ? 1 : sum;
  return pos + 1;
}

int HTCFsOps_VaryHeaderMatches(const char* varyString, int varyLen, int uriLen, const char* header) {
  if (!varyString || !header || uriLen < 1 || uriLen > varyLen) return 0;
  if (varyString[uriLen - 1] != ':') return 0;
  size_t length = strlen(header);
  if (static_cast<size_t>(uriLen) + length >= static_cast<size_t>(varyLen)) return 0;
  for (size_t k = 0; k < length; ++k) {
    if (static_cast<unsigned char>(varyString[uriLen + k]) != upper(static_cast<unsigned char>(header[k]))) {
      return 0;
    }
  }
  return varyString[uriLen + length] == ':';
}

void HTCFsOps_HashUri(const char* uri, int uriLen, unsigned char fileId[20], LTHD* requestContext) {
  const Translator* t = g_translator.load(std::memory_order_acquire);
  const char* text = uri;
  size_t length = uriLen > 0 ? static_cast<size_t>(uriLen) : 0;
  if (t && requestContext) {
    if (const char* cacheUri = t->toCache(uri, requestContext)) {
      text = cacheUri;
      length = strlen(cacheUri) + 1;
    }
  }
  sha1(text, length, fileId);
  if (HTCTrace_isOn(HTC_TRACE_FSOPS)) {
    char shown[HTC_TRACE_URI_MAX + 16];
    char hex[41];
    // The URI as given: a translated cache URI may carry cookie values.
    HTCTrace_print("  HTCFsOps_HashUri: uri %s%s, fileId %s\n", HTCTrace_uri(uri, shown, sizeof shown),
                   text != uri ? " (translated)" : "", HTCFs_FileIdToHex(fileId, hex));
  }
}

void HTCFsOps_HashVariant(const char* text, int len, unsigned char variantId[6]) {
  unsigned char digest[20];
  sha1(text, len > 0 ? static_cast<size_t>(len) : 0, digest);
  memcpy(variantId, digest, HTC_VARIANT_ID_SIZE);
}

void HTCFsOps_HashRequestUri(const char* uri, int uriLen, unsigned char fileId[20]) {
  LTHD* context = nullptr;
  if (g_translator.load(std::memory_order_acquire)) {
    // The thread's context when it has one; none is made for the hash.
    context = static_cast<LTHD*>(pthread_getspecific(HTThreadCtx_key()));
    if (context) HT_MARK_CHECK(HTThreadCtx_eyeOk(context), "LTHD", context, "eye-catcher overwritten");
  }
  HTCFsOps_HashUri(uri, uriLen, fileId, context);
}

void HTCFsOps_SetUriTranslator(const char*, HTCUriTranslateFn toCache, HTCUriTranslateFn fromCache) {
  if (!toCache || !fromCache) return;
  const Translator* old = g_translator.load(std::memory_order_acquire);
  g_translator.store(new Translator{toCache, fromCache, old}, std::memory_order_release);
}

HTCUriTranslateFn HTCFsOps_GetUriTranslator(void) {
  const Translator* t = g_translator.load(std::memory_order_acquire);
  return t ? t->toCache : nullptr;
}

int HTCFsOps_CheckCreateUri(int uriLen, uint32_t blockSize, int* error) {
  if (uriLen >= 1 && HTCLayout_NameFits(static_cast<uint32_t>(uriLen), blockSize)) return 1;
  if (error) *error = HTC_E_EXISTS;
  return 0;
}
