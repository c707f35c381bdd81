// The cache-id transformers before the URI translation table exists: the
// parser records each transformer (once), and nothing transforms cache ids
// yet. Each call says so in the trace.
#include "corvlib/trace.h"
#include "server/config/vocab_links.h"

namespace {
constexpr int kTrace = 7;
}

void HTVocab_registerVaryTransformer(void) { HTTRACE(kTrace, "Vary........ no URI translation table\n"); }

void HTVocab_registerCookieTransformer(const char* cookieName) {
  HTTRACE(kTrace, "Cookie...... no URI translation table for %s\n", cookieName ? cookieName : "");
}
