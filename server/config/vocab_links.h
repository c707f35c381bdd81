// What the directive vocabulary hands to the URI translation table: the
// cache-id transformers. The callers register each (transformer, argument)
// once per process.
#pragma once

void HTVocab_registerVaryTransformer(void);
void HTVocab_registerCookieTransformer(const char* cookieName);
