// The URI translation table: cache identities of URLs whose responses vary
// (Vary, cookies).
#pragma once

struct LTHD;

// Registers a URI with the request's instance data: its cache URI, NULL on
// failure.
char* HTUriTransTable_registerUri(char* uri, LTHD* lthd);
// Records HTCacheUri as an instance of the URI's entry.
char* HTUriTransTable_registerInstance(const char* uri, LTHD* lthd);
// Non-zero when the Vary transformer is registered.
int HTVary_isEnabled(void);
