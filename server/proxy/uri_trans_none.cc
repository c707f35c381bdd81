// No URI translation table yet: every URL is its own cache identity and no
// Vary transformer is registered.
#include "server/proxy/uri_trans.h"

char* HTUriTransTable_registerUri(char* uri, LTHD*) { return uri; }
char* HTUriTransTable_registerInstance(const char*, LTHD*) { return nullptr; }
int HTVary_isEnabled(void) { return 0; }
