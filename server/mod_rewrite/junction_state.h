// The per-request junction state, shared by the module's files.
#pragma once
#include "server/mod_rewrite/mod_rewrite.h"

struct ModRewriteState {
  char* prefix = nullptr;  // the junction prefix (request pool), NULL none
  int flag = 0;
  char tagBuf[MOD_REWRITE_TAGBUF] = {};  // the unfinished tag of the previous block
  unsigned tagLength = 0;                // bytes in tagBuf, 0 nothing carried
  int doubleByte = 0;                    // the response's charset has two-byte characters
  int trailPending = 0;                  // the previous block ended in the first byte of a two-byte character
};

// The thread's state, NULL before the component is registered.
ModRewriteState* ModRewrite_state(LTHD* lthd);
