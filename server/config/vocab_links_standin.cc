// The vocabulary's links to modules that do not keep these records yet:
// there are no suffix tables, welcome lists, configuration method tables,
// rule appends or protection setups to hand values to, so the values are
// refused here (each call says so in the trace) and the parsers go on. The
// CONNECT mark and the method names of the built-in table are real.
#include "corvlib/methods.h"
#include "corvlib/trace.h"
#include "server/config/config_data.h"
#include "server/config/vocab_links.h"

namespace {
constexpr int kTrace = 7;
}

int HTVocab_addType(const char* suffix, const char*, const char*, double, const char*, HTRuntimeConfig*, LTHD*) {
  HTTRACE(kTrace, "Suffix...... no suffix table for %s\n", suffix ? suffix : "");
  return -1;
}

int HTVocab_addEncoding(const char* suffix, const char*, double, HTRuntimeConfig*, LTHD*) {
  return HTVocab_addType(suffix, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
}

int HTVocab_addLanguage(const char* suffix, const char*, double, HTRuntimeConfig*, LTHD*) {
  return HTVocab_addType(suffix, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
}

int HTVocab_addCharset(const char* suffix, const char*, double, HTRuntimeConfig*, LTHD*) {
  return HTVocab_addType(suffix, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
}

int HTVocab_addClient(const char* pattern, const char*, double, HTRuntimeConfig*, LTHD*) {
  return HTVocab_addType(pattern, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
}

int HTVocab_suffixesInUse(const HTRuntimeConfig*) { return 0; }

int HTVocab_addWelcome(const char* name, const char*, HTRuntimeConfig*, LTHD*) {
  HTTRACE(kTrace, "Welcome..... no welcome list for %s\n", name ? name : "");
  return -1;
}

int HTVocab_methodNumber(HTConfigData*, const char* name) { return HTMethodTab_numberIn(HTMethodTab_default(), name); }

void HTVocab_enableConnect(HTConfigData* configuration) {
  configuration->enabledMethods |= 1u << HT_METHOD_CONNECT;
}

int HTVocab_appendRule(int op, const char* pattern, const char*, HTAAProt*, HTConfigData*, LTHD*) {
  HTTRACE(kTrace, "Rule........ %d \"%s\" not added: no rule list\n", op, pattern ? pattern : "");
  return 0;
}

HTAAProt* HTVocab_newBasicProtection(const char*, const char*, LTHD*) { return nullptr; }

void HTVocab_freeProtection(HTAAProt*, LTHD*) {}

void HTVocab_registerVaryTransformer(void) { HTTRACE(kTrace, "Vary........ no URI translation table\n"); }

void HTVocab_registerCookieTransformer(const char* cookieName) {
  HTTRACE(kTrace, "Cookie...... no URI translation table for %s\n", cookieName ? cookieName : "");
}
