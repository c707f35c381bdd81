// What the directive vocabulary hands to modules of other parts of the
// engine that keep the records: the protection setup of the Squid import and
// the cache-id transformers of the URI translation table. Each is one call
// here, so that the directive parsers do not depend on how those modules
// keep them.
#pragma once

struct LTHD;
struct HTAAProt;

// A protection setup for the Squid import: the Basic scheme, the realm and
// password file, and a mask that admits every authenticated user. NULL
// when no setup can be made.
// HTAAProt_delete frees it.
HTAAProt* HTVocab_newBasicProtection(const char* serverId, const char* passwordFile, LTHD* lthd);

// Cache-id transformers of the URI translation table. The callers register
// each (transformer, argument) once per process.
void HTVocab_registerVaryTransformer(void);
void HTVocab_registerCookieTransformer(const char* cookieName);
