// Junction rewriting of responses: the per-request state.
#pragma once

struct LTHD;

// Clears the request's junction-rewrite state.
void ModRewrite_reset(LTHD* lthd);

// The request's junction prefix, or NULL.
const char* ModRewrite_getPrefix(LTHD* lthd);
