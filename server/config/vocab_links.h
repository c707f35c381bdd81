// What the directive vocabulary hands to modules of other parts of the
// engine: the suffix tables and welcome files of the runtime record, the
// configuration's method table, mapping rules, the protection setup of the
// Squid import, and the cache-id transformers. Each is one call here, so
// that the directive parsers do not depend on how those modules keep them.
#pragma once

struct LTHD;
struct HTAAProt;
struct HTConfigData;
struct HTRuntimeConfig;

// Suffix tables (the suffix as written, "." included, or "*.*" or "*").
// 0 done, -1 refused.
int HTVocab_addType(const char* suffix, const char* type, const char* encoding, double quality, const char* extra,
                    HTRuntimeConfig* runtime, LTHD* lthd);
int HTVocab_addEncoding(const char* suffix, const char* encoding, double quality, HTRuntimeConfig* runtime,
                        LTHD* lthd);
int HTVocab_addLanguage(const char* suffix, const char* language, double quality, HTRuntimeConfig* runtime,
                        LTHD* lthd);
int HTVocab_addCharset(const char* suffix, const char* charset, double quality, HTRuntimeConfig* runtime,
                       LTHD* lthd);
int HTVocab_addClient(const char* pattern, const char* value, double quality, HTRuntimeConfig* runtime, LTHD* lthd);
// 1 when the suffix tables of the record already hold entries.
int HTVocab_suffixesInUse(const HTRuntimeConfig* runtime);
// A welcome file name, optionally limited to a local address.
int HTVocab_addWelcome(const char* name, const char* address, HTRuntimeConfig* runtime, LTHD* lthd);

// The number of a method in the configuration's method table, 0 unknown.
int HTVocab_methodNumber(HTConfigData* configuration, const char* name);
// Enables CONNECT in the configuration (its method table and its mask of
// enabled methods).
void HTVocab_enableConnect(HTConfigData* configuration);

// Appends a mapping rule after the rules of the configuration file: 1 when
// it was added.
int HTVocab_appendRule(int op, const char* pattern, const char* replacement, HTAAProt* protection,
                       HTConfigData* configuration, LTHD* lthd);

// A protection setup for the Squid import: the Basic scheme, the realm and
// password file, and a mask that admits every authenticated user. NULL
// when no setup can be made.
HTAAProt* HTVocab_newBasicProtection(const char* serverId, const char* passwordFile, LTHD* lthd);
void HTVocab_freeProtection(HTAAProt* setup, LTHD* lthd);

// Cache-id transformers of the URI translation table. The callers register
// each (transformer, argument) once per process.
void HTVocab_registerVaryTransformer(void);
void HTVocab_registerCookieTransformer(const char* cookieName);
