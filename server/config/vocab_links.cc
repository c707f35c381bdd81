// What the directive vocabulary hands to the URI translation table (through
// the configuration's hooks): the cache-id transformers of
// SupportVaryHeader and RegisterCacheIdTransformer Cookie. The table keeps
// one transformer per (transformer, argument) for the life of the process.
#include "server/config/vocab_links.h"

#include "corvlib/trace.h"
#include "server/config/config_hooks.h"

namespace {
constexpr HTTraceComponent kTrace = HT_TRACE_ARGUMENTS;
}

void HTVocab_registerVaryTransformer(void) {
  if (auto vary = HTConfig_hooks().registerVaryTransformer) vary();
}

void HTVocab_registerCookieTransformer(const char* cookieName) {
  auto cookie = HTConfig_hooks().registerCookieTransformer;
  if (cookie && cookie(cookieName) < 0) {
    HTTRACE(kTrace, "Cookie...... no cache-id transformer slot left for the cookie.\n");
  }
}
