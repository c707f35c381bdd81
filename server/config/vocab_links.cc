// What the directive vocabulary hands to the URI translation table: the
// cache-id transformers of SupportVaryHeader and RegisterCacheIdTransformer
// Cookie. The table keeps one transformer per (transformer, argument) for
// the life of the process.
#include "server/config/vocab_links.h"

#include "corvlib/trace.h"
#include "server/proxy/uri_trans.h"

namespace {
constexpr HTTraceComponent kTrace = HT_TRACE_ARGUMENTS;
}

void HTVocab_registerVaryTransformer(void) { HTVary_registerTransformer(); }

void HTVocab_registerCookieTransformer(const char* cookieName) {
  if (HTCookieTrans_register(cookieName) < 0) {
    HTTRACE(kTrace, "Cookie...... no cache-id transformer slot left for the cookie.\n");
  }
}
