// The gzip filter's settings and its run-time binding to the deflate library.
#include "server/streams/zfilter.h"

#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <string>

#include "corvlib/dll.h"
#include "corvlib/list.h"
#include "corvlib/template.h"
#include "corvlib/trace.h"

namespace {

// Resolves the deflate entry points at run time into one process-wide binding and stores the
// settings that later compressor calls use. A candidate library is resolved completely before it
// replaces the binding, and the enabled flag goes up only after that. The mutex orders loading and
// unloading against each other, but the call wrappers at the end read the binding without it, so
// neither may run while a response is being compressed. Content types and agent patterns live in
// the caller's configuration, not in this shared state.
constexpr HTTraceComponent kTrace = HT_TRACE_HEAD;

using InitFn = int (*)(z_streamp, int, int, int, int, int);
using InitVersionedFn = int (*)(z_streamp, int, int, int, int, int, const char*, int);
using DeflateFn = int (*)(z_streamp, int);
using Crc32Fn = unsigned long (*)(unsigned long, const unsigned char*, unsigned);
using EndFn = int (*)(z_streamp);

// The function pointers are valid only while handle stays open. At most one of init and
// initVersioned is set.
struct Binding {
  void* handle = nullptr;
  InitFn init = nullptr;
  InitVersionedFn initVersioned = nullptr;
  DeflateFn deflate = nullptr;
  Crc32Fn crc32 = nullptr;
  EndFn end = nullptr;
};

// Written at start-up (first configuration load) before requests run, and
// by tests between requests.
std::mutex g_loadLock;
Binding g_bind;
std::atomic<int> g_enabled{0};
std::atomic<int> g_recover{0};
// -1 is zlib's own default level. The setter cannot bring it back, since it turns values outside 1
// to 9 into 9.
std::atomic<int> g_level{-1};
std::atomic<int> g_memLevel{9};
// Negative bits make zlib write raw deflate data; the stream adds the gzip header and trailer
// itself.
std::atomic<int> g_windowBits{-15};
std::atomic<int64_t> g_maxBody{8 << 20};

void* lookup(void* handle, const char* name) {
  std::string prefixed = std::string("mod_z_") + name;
  if (void* p = HTDll_symbol(handle, prefixed.c_str())) return p;
  return HTDll_symbol(handle, name);
}

// Also called with a null list, before the first entry creates one.
int listLength(const HTList* list) {
  int n = 0;
  HTList* cur = const_cast<HTList*>(list);
  while (HTList_nextObject(&cur)) ++n;
  return n;
}

// The list is created only once a pattern has compiled, so a non-null list means there is a rule;
// the stream's Vary header relies on that.
void addTemplate(HTList** list, const char* pattern) {
  if (!pattern || !*pattern || listLength(*list) >= kZfilterSlots) return;
  HTTemplate* t = HTTemplate_compile(pattern);
  if (!t) return;
  if (!*list) *list = HTList_new();
  HTList_append(*list, t);
}

}  // namespace

// Binds without raising the enabled flag. On failure the previous binding stays in place.
int ZFILTER_loadLibrary(const char* library) {
  Binding b;
  char error[256] = "";
  b.handle = library && *library ? HTDll_load(library, error, sizeof error) : nullptr;
  if (!b.handle) {
    HTTRACE(kTrace, "Zfilter..... cannot load \"%s\": %s\n", library ? library : "", error);
    return ZFILTER_ERR_LIBRARY;
  }
  // The chain stops at the first gap: a library lacking both crc32 and deflateEnd yields 4, not 5.
  int rc = 0;
  b.init = reinterpret_cast<InitFn>(lookup(b.handle, "deflateInit2"));
  if (!b.init) b.initVersioned = reinterpret_cast<InitVersionedFn>(lookup(b.handle, "deflateInit2_"));
  if (!b.init && !b.initVersioned) {
    rc = ZFILTER_ERR_DEFLATEINIT2;
  } else if (!(b.deflate = reinterpret_cast<DeflateFn>(lookup(b.handle, "deflate")))) {
    rc = ZFILTER_ERR_DEFLATE;
  } else if (!(b.crc32 = reinterpret_cast<Crc32Fn>(lookup(b.handle, "crc32")))) {
    rc = ZFILTER_ERR_CRC32;
  } else if (!(b.end = reinterpret_cast<EndFn>(lookup(b.handle, "deflateEnd")))) {
    rc = ZFILTER_ERR_DEFLATEEND;
  }
  if (rc != 0) {
    HTTRACE(kTrace, "Zfilter..... \"%s\" lacks an entry point (%d).\n", library, rc);
    HTDll_close(b.handle);
    return rc;
  }
  std::lock_guard<std::mutex> g(g_loadLock);
  if (g_bind.handle) HTDll_close(g_bind.handle);
  g_bind = b;
  return 0;
}

int ZFILTER_enable(int recover, const char* library) {
  g_recover = recover ? 1 : 0;
  int rc = ZFILTER_loadLibrary(library);
  if (rc != 0) {
    // Drops an earlier successful binding too, so a failed enable always leaves the filter off.
    ZFILTER_unload();
    return rc;
  }
  // Set last: a thread that reads 1 through the acquire load also sees the finished binding.
  g_enabled = 1;
  return 0;
}

void ZFILTER_unload(void) {
  g_enabled = 0;
  std::lock_guard<std::mutex> g(g_loadLock);
  if (g_bind.handle) HTDll_close(g_bind.handle);
  g_bind = Binding{};
}

int ZFILTER_isEnabled(void) { return g_enabled.load(std::memory_order_acquire); }
int ZFILTER_recoverMode(void) { return g_recover.load(std::memory_order_relaxed); }

void ZFILTER_setCompressionLevel(int level) { g_level = level >= 1 && level <= 9 ? level : 9; }
void ZFILTER_setMemLevel(int level) { g_memLevel = level >= 1 && level <= 9 ? level : 9; }
// 12 is stored as -12; 0 and 20 both become -15.
void ZFILTER_setWindowSize(int bits) { g_windowBits = -(bits >= 1 && bits <= 15 ? bits : 15); }
// With a limit of 0 every non-empty body is too long to compress.
void ZFILTER_setMaxBody(int64_t bytes) { g_maxBody = bytes > 0 ? bytes : 0; }
int64_t ZFILTER_maxBody(void) { return g_maxBody.load(std::memory_order_relaxed); }

// Blanks around a name are trimmed and empty items skipped: "text/html, ,text/css" adds two
// entries.
void ZFILTER_addContentTypes(HTZFilterConfig* config, const char* types) {
  if (!config || !types) return;
  const char* p = types;
  while (*p) {
    size_t n = strcspn(p, ",");
    const char* a = p;
    const char* e = p + n;
    while (a < e && (*a == ' ' || *a == '\t')) ++a;
    while (e > a && (e[-1] == ' ' || e[-1] == '\t')) --e;
    if (e > a) {
      if (listLength(config->contentTypes) >= kZfilterSlots) return;
      if (!config->contentTypes) config->contentTypes = HTList_new();
      HTList_append(config->contentTypes, strndup(a, static_cast<size_t>(e - a)));
    }
    p += n;
    // Without this step strcspn would return 0 at the comma forever.
    if (*p == ',') ++p;
  }
}

void ZFILTER_addHtmlTxtOnlyUAPattern(HTZFilterConfig* config, const char* pattern) {
  if (config) addTemplate(&config->htmlTxtOnlyAgents, pattern);
}

void ZFILTER_addExcludeUAPattern(HTZFilterConfig* config, const char* pattern) {
  if (config) addTemplate(&config->excludedAgents, pattern);
}

// Type names come from strndup and go to free, templates to HTTemplate_free. The final reset
// clears the pointers, so a second call frees nothing.
void ZFILTER_freeConfig(HTZFilterConfig* config) {
  if (!config) return;
  if (config->contentTypes) {
    while (void* text = HTList_pop(config->contentTypes)) free(text);
    HTList_delete(config->contentTypes);
  }
  for (HTList* list : {config->htmlTxtOnlyAgents, config->excludedAgents}) {
    if (!list) continue;
    while (void* t = HTList_pop(list)) HTTemplate_free(static_cast<HTTemplate*>(t));
    HTList_delete(list);
  }
  *config = HTZFilterConfig{};
}

int ZFILTER_deflateInit(z_stream_s* stream) {
  if (g_bind.init) return g_bind.init(stream, g_level, Z_DEFLATED, g_windowBits, g_memLevel, Z_DEFAULT_STRATEGY);
  // zlib checks this version and structure size and refuses a mismatch, which protects the shared
  // z_stream layout.
  if (g_bind.initVersioned) {
    return g_bind.initVersioned(stream, g_level, Z_DEFLATED, g_windowBits, g_memLevel, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                                static_cast<int>(sizeof(z_stream)));
  }
  // Unbound, this reads as an ordinary zlib failure, and the stream passes the response
  // uncompressed.
  return Z_STREAM_ERROR;
}

int ZFILTER_deflate(z_stream_s* stream, int flush) {
  return g_bind.deflate ? g_bind.deflate(stream, flush) : Z_STREAM_ERROR;
}

unsigned long ZFILTER_crc32(unsigned long crc, const unsigned char* data, unsigned length) {
  return g_bind.crc32 ? g_bind.crc32(crc, data, length) : 0;
}

int ZFILTER_deflateEnd(z_stream_s* stream) { return g_bind.end ? g_bind.end(stream) : Z_STREAM_ERROR; }
