// Request parsing.
#include "server/proxy/request_parse.h"

#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "server/proxy/sthd.h"

void HTConnToken_clear(LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  if (!s || !s->rq.connTokens) return;
  HTList_delete(s->rq.connTokens);
  // Resetting the pointer keeps a second call from deleting the same list again.
  s->rq.connTokens = nullptr;
}
