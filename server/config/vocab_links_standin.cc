// The vocabulary's links to modules that do not keep these records yet:
// without protection setups the Squid import adds no Protect rules, and
// without a URI translation table the cache-id transformers are recorded by
// the parser (once each) but transform nothing. Each call says so in the
// trace.
#include "corvlib/trace.h"
#include "server/config/vocab_links.h"

namespace {
constexpr int kTrace = 7;
}

HTAAProt* HTVocab_newBasicProtection(const char* serverId, const char*, LTHD*) {
  HTTRACE(kTrace, "Squid....... no protection setups: realm %s is not protected\n", serverId ? serverId : "");
  return nullptr;
}

void HTVocab_registerVaryTransformer(void) { HTTRACE(kTrace, "Vary........ no URI translation table\n"); }

void HTVocab_registerCookieTransformer(const char* cookieName) {
  HTTRACE(kTrace, "Cookie...... no URI translation table for %s\n", cookieName ? cookieName : "");
}
