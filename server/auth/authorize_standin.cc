// Authorization while no mapping rules exist: translation finds no rule for
// any request, so every request is refused by default (reason 7, 403).
#include "corvlib/lthd.h"
#include "server/auth/authorize.h"

int HTAA_checkAuth(HTRqstObj* request, LTHD* lthd) {
  if (!request || !lthd) return 403;
  if (!lthd->HTReqArg || lthd->HTReason > 0) {
    if (lthd->HTOut.status == 200) lthd->HTOut.status = 403;
    if (!lthd->HTOut.reason) HTAA_reasonMessage(request, lthd);
    return 403;
  }
  lthd->HTReason = 7;
  lthd->HTOut.status = HTAA_reasonStatus(lthd->HTReason, lthd->HTOut.status);
  HTAA_reasonMessage(request, lthd);
  return lthd->HTOut.status;
}

// No protection setup exists for any request, so there is no challenge.
char* HTAA_composeAuthHeaders(HTRqstObj*, LTHD*) { return nullptr; }
