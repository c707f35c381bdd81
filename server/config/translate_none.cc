// Translation before mapping rules exist: no rule maps any path, so every
// translation is refused by default (reason 7) and gives no translated path.
#include "corvlib/lthd.h"
#include "server/config/translate.h"

int HTTranslateReq(HTRqstObj*, int, LTHD* lthd) {
  if (!lthd) return 0;
  lthd->HTReqTranslated = nullptr;
  lthd->HTReason = 7;
  return 0;
}
