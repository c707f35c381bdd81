// Entity-tag preconditions before documents carry entity tags: a document
// without a tag matches no tag list, so If-Match with tags fails and
// If-None-Match lets the request go on.
#include "server/proxy/precondition.h"

#include "corvlib/list.h"
#include "server/proxy/sthd.h"

int HTPrecond_check(HTRqstObj*, LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  if (s && s->rq.ifMatch && !HTList_isEmpty(s->rq.ifMatch)) return 412;
  return 200;
}
