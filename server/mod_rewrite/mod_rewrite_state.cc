// Junction-rewrite state of a request. No junction prefix is kept per
// request until junction rewriting is configured, so there is nothing to
// clear yet.
#include "server/mod_rewrite/mod_rewrite.h"

void ModRewrite_reset(LTHD*) {}

const char* ModRewrite_getPrefix(LTHD*) { return nullptr; }
